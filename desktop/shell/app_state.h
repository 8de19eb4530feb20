#pragma once
// The desktop program's one application state, `g_app`, and the
// process-wide values of its command line.
//
// Threads: the UI thread (the main thread, which also runs the browser
// engine) creates and wires every service and touches every member, except
// the atomics, `processing_jobs` (under `jobs_mutex`) and `auth_token` /
// `riot_id`, which the game watcher copies under `identity_mutex`
// (`identity_snapshot`). Other threads hand UI work to the UI thread with
// `post_to_ui_thread` (ui_task_queue.h).
//
// Services are held by shared_ptr: a detached worker that must call a
// service after the UI thread let it go keeps its own reference, so it never
// touches a destroyed service. A slot is null until start-up creates its
// service (some only on first use); callers check before each use.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/league/champ_select_converter.h"
#include "desktop/league/lcu_service.h"
#include "platform/layered_window.h"

namespace yonu {

class SystemTray;
class LcuService;
class LiveGameService;
class InputCapture;
class AudioActivity;
class Recorder;
class ConfigManager;
class RecordingStore;
class UploadQueue;
class EsportsReporter;
class IngameFrameReporter;
class RemoteControlService;
class ReporterOps;
class AgentService;
class LeagueReporter;
class CoachingService;
class AudioPlayer;
class UpdateChecker;
class YonuClient;

struct AppState {
    // One clip or montage cut in progress, as "getProcessingJobs" lists it.
    struct ProcessingJob {
        std::string id;
        std::string matchId;
        std::string title;
        int64_t startedAtMs = 0;
        int32_t progressPct = -1;
    };

    platform::ModuleInstance instance = nullptr;           // 1
    bool cef_initialized = false;                          // 2
    bool quit_requested = false;                           // 3
    std::shared_ptr<SystemTray> tray;                      // 4
    std::shared_ptr<LcuService> lcu;                       // 5
    std::shared_ptr<LiveGameService> live_game;            // 6
    std::shared_ptr<InputCapture> input_capture;           // 7
    std::shared_ptr<AudioActivity> audio_activity;         // 8
    std::shared_ptr<Recorder> recorder;                    // 9
    std::shared_ptr<ConfigManager> config;                 // 10
    std::shared_ptr<RecordingStore> store;                 // 11
    std::shared_ptr<UploadQueue> upload_queue;             // 12
    std::shared_ptr<EsportsReporter> esports_reporter;     // 13
    std::shared_ptr<IngameFrameReporter> frame_reporter;   // 14
    std::shared_ptr<RemoteControlService> remote_control;  // 15
    std::shared_ptr<ReporterOps> reporter_ops;             // 16
    std::shared_ptr<AgentService> agent;                   // 17
    std::shared_ptr<LeagueReporter> league_reporter;       // 18
    std::shared_ptr<CoachingService> coaching;             // 19
    std::shared_ptr<AudioPlayer> audio_player;             // 20
    std::shared_ptr<UpdateChecker> update_checker;         // 21
    ChampSelectDto last_champ_select;                      // 22
    std::mutex jobs_mutex;                                 // 23
    std::vector<ProcessingJob> processing_jobs;            // 24
    std::shared_ptr<YonuClient> client;                    // 25
    bool browser_alive = false;                            // 26
    std::string auth_token;                                // 27
    std::atomic<bool> logged_in{false};                    // 28
    std::string riot_id;                                   // 29
    std::string linked_riot_id;                            // 30
    std::atomic<GameflowPhase> last_phase{};               // 31, None; read by the champ-select poller
    std::string last_video_path;                           // 32
    std::string last_game_json;                            // 33
    nlohmann::json game_data;                              // 34
    std::atomic<bool> champ_select_polling{false};         // 35
    std::atomic<bool> room_window_opened{false};           // 36
    std::atomic<bool> room_check_running{false};           // 37
    std::atomic<bool> spectator_noticed{false};            // 38
    std::atomic<bool> coach_start_pending{false};          // 39
    std::atomic<bool> compact_window_pending{false};       // 40
    std::atomic<bool> own_ban_reported{false};             // 41
    std::thread champ_select_thread;                       // 42
    std::atomic<bool> in_game_pipeline{false};             // 43
    std::atomic<bool> watcher_running{false};              // 44
    std::thread watcher_thread;                            // 45

    // Guards the writes of `auth_token` and `riot_id` (UI thread) against
    // the game watcher's copies; UI-thread reads need no lock.
    mutable std::mutex identity_mutex;

    // Its members' constructors may allocate, so this one may throw.
    AppState() noexcept(false);
    ~AppState();
};

extern AppState g_app;

// The token and Riot ID as one consistent pair, from any thread.
struct IdentitySnapshot {
    std::string auth_token;
    std::string riot_id;
};
IdentitySnapshot identity_snapshot();
// UI thread: writes of the two members that other threads copy.
void set_auth_token_member(std::string const& token);
void set_riot_id_member(std::string const& riot_id);

// Command-line flags, set once by the entry point before anything else runs.
extern bool g_overlay_test_mode;
extern bool g_overlay_page_only_mode;
extern bool g_agent_mode;
extern std::string g_agent_nome;

// Recording finalisations in flight (raised and lowered by the recording
// finish; the update gate and the shutdown wait for 0).
extern std::atomic<int> g_finalize_inflight;

// The last share-viewers document as compact JSON; empty before the first
// update. UI thread.
extern std::string g_last_share_viewers;

// The installed release's version (installed manifest), else "1.4.27".
std::string app_version_string();

// The main window's start page: the agent page in agent mode, else home.
std::string url_inicial();

// The fixed version the program was built as.
inline constexpr const char* kYonuVersion = "1.4.27";

}  // namespace yonu
