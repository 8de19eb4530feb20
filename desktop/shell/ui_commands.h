#pragma once
// The UI command dispatcher: every command a page sends (a name and a
// payload text) ends in handle_yonu_ipc, which refuses the League-client
// commands while the client is not connected, finds the command by exact
// name and carries it out: quick ones on the UI thread, slow ones (League
// client requests, dialogs, cuts) on a counted worker that posts its result
// back to the UI thread. Replies are page events (ui_events.h).
//
// Everything the dispatcher touches comes through its context: the
// application state (any service may be null), the page sink, the UI
// poster, the desktop operations, the worker count, a clock and the clip
// cutter. Only pages the browser host trusts reach the forward function.
//
// UI thread only, except the workers, which touch nothing but their copies
// and the services they hold a reference to.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "desktop/clips/clip_generator.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/desktop_ops.h"
#include "desktop/shell/page_sink.h"
#include "desktop/shell/ui_task_queue.h"
#include "platform/clock.h"

namespace yonu {

// The dispatcher's short-lived workers: detached, but counted, so that the
// shutdown can wait (bounded) for those in flight before the services go,
// and results that arrive after it are dropped.
class DispatchWorkers : public std::enable_shared_from_this<DispatchWorkers> {
public:
    // Starts `work` on a detached thread of its own.
    void start(std::function<void()> work);
    int running() const;
    // Waits until none runs or `bound` passed; true when none runs.
    bool wait(std::chrono::milliseconds bound);
    // From now on posted results are dropped.
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    std::atomic<bool> closed_{false};
};

// The coaching service's and the coach voice player's operations the
// commands use, bound by whoever creates the coaching service.
class CoachingLink {
public:
    virtual ~CoachingLink() = default;
    virtual void set_auth_token(std::string const& token) = 0;
    virtual void set_session_id(std::string const& riot_id) = 0;
    virtual void set_categories(std::unordered_map<std::string, bool> const& categories) = 0;
    virtual void set_voice(std::string const& voice) = 0;
    // The voice player's volume; nothing when there is no player.
    virtual void set_volume(int volume) = 0;
    virtual void start_in_game() = 0;
    virtual void stop() = 0;
    virtual void dispatch_trigger(nlohmann::json const& trigger) = 0;
    virtual void dispatch_global_trigger(nlohmann::json const& trigger) = 0;
};

// How clips and montages are cut (FFmpeg by default; tests swap them).
struct ClipCutter {
    std::function<ClipGenerated(ClipCutInput const&)> cut_single = &ClipGenerator::cut_single;
    std::function<ClipGenerated(MontageCutInput const&)> cut_montage = &ClipGenerator::cut_montage;
};

struct IpcContext {
    AppState& app;
    PageSink sink;
    std::function<void(UiTask)> post = post_to_ui_thread;
    DesktopOps& ops;
    std::shared_ptr<DispatchWorkers> workers = std::make_shared<DispatchWorkers>();
    std::shared_ptr<platform::Clock> clock = platform::real_clock();
    ClipCutter cutter;
    // Used only while `app.coaching` exists.
    CoachingLink* coaching = nullptr;
    // The agent's state document; used only while `app.agent` exists.
    std::function<nlohmann::json()> agent_snapshot;

    // What a worker posts its result with: to the UI thread, dropped once
    // the workers were closed at shutdown. Holds no reference to the context.
    std::function<void(UiTask)> result_poster() const;
    // Starts a counted worker.
    void start_worker(std::function<void()> work) const { workers->start(std::move(work)); }
};

// One page command (UI thread). Never throws.
void handle_yonu_ipc(IpcContext& ctx, std::string const& name, std::string const& payload);

// The forward function the shell installs as the main client's,
// the layered windows' and the compact window's command receiver.
std::function<void(std::string const&, std::string const&)> make_ipc_forward(IpcContext& ctx);
// The shell's one context (the tray panel's collection uses it); null before.
void install_ipc_context(IpcContext* ctx);
IpcContext* installed_ipc_context();

// --- tray panel state ---

struct EstadoDoPainel {
    bool lcuConnected = false;
    std::string summoner;
    std::string phase = "None";
    bool recording = false;
    int32_t uploadCount = 0;
    bool updateReady = false;
    std::string updateVersion;
    bool needsElevation = false;
};

EstadoDoPainel estado_do_painel(AppState const& app, DesktopOps& ops);
// With the installed context (start values without one).
EstadoDoPainel estado_do_painel();
std::string painel_url(EstadoDoPainel const& estado);
std::string painel_estado_json(EstadoDoPainel const& estado);
void acao_do_painel(IpcContext& ctx, std::string const& acao);

// --- parts of the command set, shared between its sources ---
namespace ipc_detail {

// Payload readers: a JSON value that is missing, or of another type, reads
// as absent. parse_payload gives a discarded value for text that is not JSON.
nlohmann::json parse_payload(std::string const& payload);
std::optional<std::string> string_at(nlohmann::json const& doc, char const* key);
std::optional<bool> bool_at(nlohmann::json const& doc, char const* key);
std::optional<double> number_at(nlohmann::json const& doc, char const* key);
// The 32-bit integer at the key. Throws a JSON type error when it is
// missing, not a number, not whole or out of range, the way the commands'
// readers treat a key they cannot use.
int int32_at(nlohmann::json const& doc, char const* key);
// The log line of an exception: its JSON error id when it has one.
std::string exception_tag(std::exception const& e);

// The first `max_bytes` of the text cut back to a character boundary, with
// bad UTF-8 replaced.
std::string utf8_prefix(std::string const& text, std::size_t max_bytes);

// Why the folder may not hold the recordings (empty when it may). It must be
// absolute, resolved through links be neither a system folder nor the home
// folder or one above it, be the user's own and writable, and be empty or
// already hold recordings of ours. The save that chooses it makes it when
// missing; at start it must be there and, unless it holds something of
// ours, carry the library's mark (an empty folder without it is a disk's
// bare mount point). On success the folder carries the mark and `resolved`
// is the folder with its links resolved.
enum class FolderCheck { AtSave, AtStart };
std::string recordings_dir_refusal(std::string const& dir, std::string& resolved,
                                   FolderCheck check = FolderCheck::AtSave);

// The recordings folder to use at start for the one read from config.json:
// it is held to what a save would accept, and a refused one (the home
// folder, a system folder, someone else's files) gives way to `fallback`
// with a log line. Nothing in the refused folder is touched.
std::string startup_recordings_dir(std::string const& configured, std::string const& fallback);

// The library as the program opens it at start: the configured folder when
// it is there and acceptable, else `stand_in` for this run (config.json
// keeps the user's folder); `stand_in` also keeps the matches recorded while
// the user's folder was away in the library. No cut or merge runs yet, so
// what a killed one left is cleared, however fresh.
std::shared_ptr<RecordingStore> open_library_at_start(ConfigManager& config, std::string const& stand_in);

// Each returns true when it handled the name.
bool handle_window_settings_command(IpcContext& ctx, std::string const& name, std::string const& payload);
bool handle_league_command(IpcContext& ctx, std::string const& name, std::string const& payload);
bool handle_library_command(IpcContext& ctx, std::string const& name, std::string const& payload);
bool handle_clip_command(IpcContext& ctx, std::string const& name, std::string const& payload);
bool handle_upload_command(IpcContext& ctx, std::string const& name, std::string const& payload);

// "localRecording" for one match id (emitir_gravacao_aberta).
void emitir_gravacao_aberta(IpcContext& ctx, std::string const& match_id);

}  // namespace ipc_detail

}  // namespace yonu
