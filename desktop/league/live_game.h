#pragma once
// Follows the running game through its live-client-data API.
//
// Threads: one polling thread per run, started by `start` and joined by
// `stop` (both called from the UI thread). The live-event callback runs on
// the polling thread, outside the lock, and may call the read operations.
// `mutex_` guards the events, documents, names, body caches and the
// multikill state; the processed count belongs to the polling thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"

namespace yonu {

enum class EventCategory : int32_t { misc = 0, kill = 1, objective = 2, structure = 3 };

std::string event_category_to_string(EventCategory category);

struct GameEvent {
    std::string eventName;
    double eventTime = 0.0;
    int64_t videoOffsetMs = 0;
    EventCategory category = EventCategory::misc;
    int32_t importance = 1;
    bool activePlayerKiller = false;
    bool activePlayerVictim = false;
    bool activePlayerAssist = false;
    int32_t multikillStreak = 0;
    nlohmann::json data;
};

struct EventClass {
    EventCategory category;
    int32_t importance;
};

// Category and base importance of a game event name (exact match).
EventClass classify_event_name(std::string const& event_name);

struct LiveGameTiming {
    // One wait step; the poller waits 100 steps before its first request
    // and 20 after each cycle.
    std::chrono::milliseconds wait_step{50};
};

class LiveGameService {
public:
    using EventCallback = std::function<void(GameEvent const&)>;

    LiveGameService();
    explicit LiveGameService(LiveGameTiming timing);
    ~LiveGameService();
    LiveGameService(LiveGameService const&) = delete;
    LiveGameService& operator=(LiveGameService const&) = delete;

    void start(int64_t time_base, EventCallback callback);
    void stop();

    nlohmann::json get_events_json() const;
    std::vector<GameEvent> get_events() const;
    nlohmann::json get_active_player() const;
    nlohmann::json get_all_players() const;

    // Takes in one event-data document as the poller does with each new
    // reply: the entries past those already seen are classified, stored and
    // delivered. Polling thread only (or a caller that has not started it).
    void process_event_document(std::string const& body);

    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};

private:
    void polling_thread_fn(std::string const& origin);
    bool wait_steps(int steps);
    void handle_new_events(nlohmann::json const& events);
    // One entry of the list; throws for an entry that is not an event.
    void handle_event(nlohmann::json const& entry, std::string const& summoner, std::string const& riot_id);
    bool is_active_player(std::string const& name, std::string const& summoner, std::string const& riot_id) const;

    LiveGameTiming timing_;
    std::thread thread_;
    EventCallback callback_;
    int64_t time_base_ = 0;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
    mutable std::mutex mutex_;
    std::vector<GameEvent> events_;
    int32_t processed_count_ = 0;
    nlohmann::json active_player_;
    nlohmann::json player_list_;
    std::string active_summoner_name_;
    std::string active_riot_id_;
    std::string last_killer_;
    double last_kill_time_ = -1000.0;
    int32_t streak_ = 0;
    std::string events_body_cache_;
    std::string active_player_body_cache_;
    std::string player_list_body_cache_;
    HttpClient http_;
};

}  // namespace yonu
