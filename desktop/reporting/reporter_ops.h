#pragma once
// The reporter account's operations: the League account signed in to the
// League client of a computer whose desktop program is logged in to the
// service, which the service sends into tournament custom lobbies to watch
// (or play) a match. One worker asks the service every 8 s (at once after a
// gameflow phase change) what the account should do, carries out its lobby
// commands (join by tournament code and take a spectator slot or a team
// side, start the match, leave the lobby), acknowledges every step, reports
// the account's state and the lobby roster, sends the running game's
// spectator parameters once per match, closes the game 20 s after a match
// and keeps its own collector switched off.
//
// Threads: the worker runs every tick, every League client and service
// request and the reporter-lobby callback; the shell's UI thread calls the
// setters, start, stop and on_gameflow_phase; the lobby operations may run on
// any thread (the room check calls read_lobby on its own). The settings
// mutex is held only to copy or assign the settings, never across a request,
// a wait or the callback. Every wait is on the injected clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/agent/collector_process.h"
#include "desktop/league/lcu_service.h"
#include "platform/clock.h"

namespace yonu {

class ReporterOps {
public:
    // probe: where the game's processes are looked for (the real process
    // helpers when empty); tests narrow it to the game they started.
    explicit ReporterOps(std::shared_ptr<platform::Clock> clock = platform::real_clock(), LcuProcessProbe probe = {});
    ~ReporterOps();
    ReporterOps(ReporterOps const&) = delete;
    ReporterOps& operator=(ReporterOps const&) = delete;

    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    void set_version(std::string const& version);
    void set_collector_command(std::string const& command);
    // Not owned; the link must outlive every tick (the shell stops this
    // object before it lets the link go).
    void set_lcu_service(LcuService* link);
    // Kept only when it holds "#"; any other text leaves the stored one.
    void set_riot_id(std::string const& riot_id);
    // Run on the worker, outside every lock, on each tick that finds the
    // account assigned, the client connected and the phase Lobby.
    void set_on_reporter_lobby(std::function<void()> callback);
    // Wakes the worker; the phase itself is read from the link at the tick.
    void on_gameflow_phase(GameflowPhase phase);

    void start();
    // Joins the worker (waiting for a tick in progress) and stops the
    // collector. Never called from the worker.
    void stop();

    // One pass of the worker. The worker calls it; tests drive it directly.
    void tick();

    // Lobby operations: they read nothing of the object but its clock.
    // 1 the local member sits in the spectator slots, 0 not, -1 unknown.
    int is_spectator(LcuService* link) const;
    // One attempt to move to the spectator slots; true once confirmed. The
    // request's detail ("HTTP " + status and the start of the body) goes to
    // `detail` when given.
    bool try_spectator(LcuService* link, std::string* detail) const;
    // Puts the account on "blue" or "red"; the acknowledgement's detail.
    std::string ensure_side(LcuService* link, std::string const& side) const;
    // {"spectators","team1","team2","via"} or {} (also without a link).
    // Throws the JSON library's type error for a lobby member whose "isBot"
    // is not a boolean.
    nlohmann::json read_lobby(LcuService* link) const;

    // The stored Riot ID as the reporter paths carry it.
    std::string riot_id_path() const;
    // 1 the game runs as a spectator, 0 as a player, -1 no game runs.
    int watching_game(LcuService* link);

    bool collector_start(std::string const& broadcast, std::string const& token);
    bool collector_running();
    void collector_stop();

private:
    struct Settings {
        std::string api_base;
        std::string token;
        std::string riot_path;
        std::string version;
        std::string collector_command;
        LcuService* link = nullptr;
    };
    Settings settings() const;
    // "HTTP " + status, then a blank and the body's first bytes when it has any.
    static std::string request_detail(HttpResponse const& r, std::size_t body_bytes);

    void run();
    void handle_command(nlohmann::json const& command, GameflowPhase phase, bool connected, LcuService* link);
    void handle_join(nlohmann::json const& command, GameflowPhase phase, bool connected, LcuService* link);
    void handle_start(nlohmann::json const& command, GameflowPhase phase, bool connected, LcuService* link);
    void handle_leave(nlohmann::json const& command, GameflowPhase phase, bool connected, LcuService* link);
    // The start or leave command's id when it is still to be done; a command
    // the service already finished is only marked handled.
    bool take_command(nlohmann::json const& command, std::string& id);
    // Marks the command handled and acknowledges the client's answer.
    void finish_lobby_request(std::string const& id, HttpResponse const& r, std::string const& what,
                              std::string const& done_detail);
    std::string hand_over_lobby(LcuService* link);
    void ack(std::string const& id, std::string const& status, std::string const& detail);
    std::string spectator_slot(LcuService* link);
    void retry_spectator(GameflowPhase phase, LcuService* link);
    void post_state(GameflowPhase phase, bool connected);
    void capture_spectate(GameflowPhase phase);
    void maybe_close_game(GameflowPhase phase, bool assigned);
    void collector_sync(GameflowPhase phase);
    std::int64_t now_ms() const;
    // Waits on the clock; a stop ends the wait at once. False when stopped.
    bool pause(std::chrono::milliseconds d) const;

    std::shared_ptr<platform::Clock> clock_;
    LcuProcessProbe probe_;

    // Worker-owned, but watching_game may read them from another thread.
    std::atomic<bool> unreadable_logged_{false};
    std::atomic<bool> room_spectator_{false};

    std::string api_base_;
    std::string token_;
    std::string riot_id_;
    std::string collector_command_;
    std::string version_;
    LcuService* link_ = nullptr;
    std::function<void()> on_reporter_lobby_;
    mutable std::mutex settings_mutex_;

    std::thread worker_;
    std::atomic<bool> running_{false};
    // Set by stop (under cv_mutex_), cleared by start: ends the worker's
    // waits and its requests in flight.
    std::atomic<bool> stop_requested_{false};
    // Mutable: the const lobby operations' waits end on a stop too.
    mutable std::condition_variable cv_;
    mutable std::mutex cv_mutex_;
    bool wake_ = false;

    // Worker only.
    std::string handled_id_;
    std::string waiting_id_;
    GameflowPhase waiting_phase_ = GameflowPhase::Unknown;
    std::int64_t close_timer_ms_ = 0;
    std::int64_t spectator_retry_deadline_ms_ = 0;
    std::string match_game_id_;
    std::string last_spectate_signature_;

    // The collector keeps no lock of its own; its few users may be on
    // different threads.
    std::mutex collector_mutex_;
    CollectorProcess collector_;
};

}  // namespace yonu
