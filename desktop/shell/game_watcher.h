#pragma once
// The game watcher: a thread from start-up to shutdown that, while the user
// is logged in, sends the online heartbeat (first logged-in tick, then every
// 30th) and watches the game process, so the recorder engine is up when a
// match begins and goes down (or the in-game pipeline ends) when the game
// has been gone for 15 ticks (about 30 s). Every tick also looks at the
// engine, so that one killed mid-recording is noticed within a tick.
//
// Thread: its own; it reads the application state's atomics, copies the
// token and Riot ID under their lock, runs the engine's start and shutdown
// itself (the recorder control locks for itself) and posts UI work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace yonu {

// What one tick does to the world; the defaults act on g_app and the system.
struct WatcherHooks {
    std::function<bool()> game_running;
    // Starts a detached heartbeat with copies of the token and Riot ID.
    std::function<void(std::string const& token, std::string const& riot_id)> heartbeat;
    std::function<bool()> engine_running;  // recorder exists and its engine runs
    std::function<bool()> recorder_exists;
    std::function<void()> start_engine;     // on this thread
    std::function<bool()> engine_busy;      // a recording runs or a stream is wanted
    std::function<void()> shutdown_engine;  // on this thread
    std::function<void()> end_pipeline;     // posts the pipeline's end to the UI thread
    // Notices an engine that died under a recording (every tick, on this thread).
    std::function<void()> check_engine;
    std::shared_ptr<platform::Clock> clock = platform::real_clock();
};

WatcherHooks default_watcher_hooks();

class GameWatcher {
public:
    explicit GameWatcher(WatcherHooks hooks);
    // One pass without its sleep; false while logged out (the caller sleeps).
    void tick();
    // The loop: tick, then a 2 s nap, until watcher_running clears
    // (stop_game_watcher ends a nap at once).
    void run();

    int heartbeat_counter() const { return heartbeat_counter_; }
    int misses() const { return misses_; }
    bool game_seen() const { return game_seen_; }

private:
    void nap();

    WatcherHooks hooks_;
    int heartbeat_counter_ = 30;
    bool game_seen_ = false;
    int misses_ = 0;
};

// The heartbeat body: {"gameName","tagLine"} when both parts exist, else null.
std::string heartbeat_body(std::string const& riot_id);
// POST API base + "/users/online" with the token (on the calling thread).
void send_online_heartbeat(std::string const& token, std::string const& riot_id);

// Start-up and shutdown of the thread (g_app.watcher_thread).
void start_game_watcher();
void stop_game_watcher();

}  // namespace yonu
