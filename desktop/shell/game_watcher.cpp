#include "desktop/shell/game_watcher.h"

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desktop/core/http_client.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/process.h"
#include "desktop/util/strings.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace {
// Cuts a nap short when the watcher is stopped.
std::mutex g_nap_mutex;
std::condition_variable g_nap_cv;
}  // namespace

std::string heartbeat_body(std::string const& riot_id) {
    RiotIdParts const parts = split_riot_id(riot_id);
    if (parts.game_name.empty() || parts.tag_line.empty()) return "null";
    return nlohmann::json{{"gameName", parts.game_name}, {"tagLine", parts.tag_line}}.dump();
}

void send_online_heartbeat(std::string const& token, std::string const& riot_id) {
    HttpClient http;
    http.set_auth_token(token);
    (void)http.post(platform::api_base() + "/users/online", heartbeat_body(riot_id));
}

WatcherHooks default_watcher_hooks() {
    WatcherHooks h;
    h.game_running = [] { return is_own_process_running(L"League of Legends.exe"); };
    h.heartbeat = [](std::string const& token, std::string const& riot_id) {
        start_shell_task([token, riot_id] { send_online_heartbeat(token, riot_id); });
    };
    // The recorder slot is written only before this thread starts and after
    // it was joined.
    h.recorder_exists = [] { return static_cast<bool>(g_app.recorder); };
    h.engine_running = [] {
        auto r = g_app.recorder;
        return r && r->initialized.load() && !r->engine_exited();
    };
    h.start_engine = [] {
        if (auto r = g_app.recorder) r->initialize("");
    };
    h.engine_busy = [] {
        auto r = g_app.recorder;
        return r && (r->recording.load() || r->stream_wanted.load());
    };
    h.shutdown_engine = [] {
        if (auto r = g_app.recorder) r->shutdown();
    };
    h.check_engine = [] {
        if (auto r = g_app.recorder) r->check_engine();
    };
    h.end_pipeline = [] {
        post_to_ui_thread([] {
            if (g_match_road.stop_in_game_pipeline) g_match_road.stop_in_game_pipeline("LoL.exe sumiu por 30s");
        });
    };
    return h;
}

GameWatcher::GameWatcher(WatcherHooks hooks) : hooks_(std::move(hooks)) {}

void GameWatcher::tick() {
    if (hooks_.check_engine) hooks_.check_engine();
    if (!g_app.logged_in.load()) {
        game_seen_ = false;
        misses_ = 0;
        return;
    }
    if (++heartbeat_counter_ > 29) {
        IdentitySnapshot const id = identity_snapshot();
        if (!id.auth_token.empty() && hooks_.heartbeat) hooks_.heartbeat(id.auth_token, id.riot_id);
        heartbeat_counter_ = 0;
    }
    bool const running = hooks_.game_running && hooks_.game_running();
    if (running && !game_seen_) {
        if (hooks_.recorder_exists() && !hooks_.engine_running()) {
            dbg_log("[Yonu] LoL.exe detected — spawning recorder.");
            hooks_.start_engine();
        }
        game_seen_ = true;
        misses_ = 0;
    } else if (!running && game_seen_) {
        if (++misses_ > 14) {
            if (g_app.in_game_pipeline.load()) {
                hooks_.end_pipeline();
            } else if (hooks_.recorder_exists() && hooks_.engine_running() && !hooks_.engine_busy()) {
                dbg_log("[Yonu] LoL.exe gone for 30s — shutting down recorder.");
                hooks_.shutdown_engine();
            }
            misses_ = 0;
            game_seen_ = false;
        }
    } else if (running) {
        misses_ = 0;
    }
}

// Two seconds between ticks, ended at once by stop_game_watcher: one wait
// rather than twenty 100 ms sleeps, so an idle program wakes once a tick.
void GameWatcher::nap() {
    std::unique_lock<std::mutex> lock(g_nap_mutex);
    hooks_.clock->wait_for(g_nap_cv, lock, std::chrono::milliseconds(2000),
                           [] { return !g_app.watcher_running.load(); });
}

void GameWatcher::run() {
    while (g_app.watcher_running.load()) {
        try {
            tick();
        } catch (std::exception const& e) {
            dbg_log((std::string("[Yonu] game watcher: ") + e.what()).c_str());
        }
        nap();
    }
}

void start_game_watcher() {
    g_app.watcher_running = true;
    g_app.watcher_thread = std::thread([] { GameWatcher(default_watcher_hooks()).run(); });
}

void stop_game_watcher() {
    {
        std::lock_guard<std::mutex> lock(g_nap_mutex);
        g_app.watcher_running = false;
    }
    g_nap_cv.notify_all();
    if (g_app.watcher_thread.joinable()) g_app.watcher_thread.join();
}

}  // namespace yonu
