#include "desktop/shell/ui_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <string_view>
#include <thread>

#include "desktop/browser/client.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/champ_select_converter.h"
#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/shell/spectate.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/update_checker.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

namespace {

void log_line(std::string const& line) { dbg_log(line.c_str()); }

IpcContext* g_installed = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Workers

void DispatchWorkers::start(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_;
    }
    std::thread([self = shared_from_this(), work = std::move(work)] {
        try {
            work();
        } catch (std::exception const& e) {
            log_line("[Yonu] IPC worker: " + ipc_detail::exception_tag(e));
        } catch (...) {
            log_line("[Yonu] IPC worker: excecao desconhecida");
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->running_;
        self->idle_.notify_all();
    }).detach();
}

int DispatchWorkers::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool DispatchWorkers::wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

std::function<void(UiTask)> IpcContext::result_poster() const {
    return [workers = workers, post = post](UiTask task) {
        if (workers->closed()) return;
        post([workers, task = std::move(task)] {
            if (!workers->closed()) task();
        });
    };
}

// ---------------------------------------------------------------------------
// Payload helpers

namespace ipc_detail {

nlohmann::json parse_payload(std::string const& payload) { return yonu::platform::parse_json_or_discarded(payload); }

std::optional<std::string> string_at(nlohmann::json const& doc, char const* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> bool_at(nlohmann::json const& doc, char const* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

std::optional<double> number_at(nlohmann::json const& doc, char const* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

int int32_at(nlohmann::json const& doc, char const* key) {
    nlohmann::json const& value = doc.at(key);
    if (value.is_number_integer()) {
        // A value past 63 bits is kept unsigned; both forms are compared as such.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                return static_cast<int>(value.get<std::uint64_t>());
        } else {
            auto const v = value.get<std::int64_t>();
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                return static_cast<int>(v);
        }
    } else if (value.is_number_float()) {
        double const v = value.get<double>();
        if (std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int>::min() &&
            v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    }
    throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is not a 32-bit integer", &value);
}

std::string exception_tag(std::exception const& e) {
    if (auto const* parse = dynamic_cast<nlohmann::json::parse_error const*>(&e))
        return "json error " + std::to_string(parse->id) + " at byte " + std::to_string(parse->byte);
    if (auto const* json = dynamic_cast<nlohmann::json::exception const*>(&e))
        return "json error " + std::to_string(json->id);
    return "exception";
}

std::string utf8_prefix(std::string const& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    // Back off the continuation bytes of a character the cut would split.
    for (int steps = 0; cut > 0 && steps < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++steps) --cut;
    return text.substr(0, cut);
}

}  // namespace ipc_detail

using namespace ipc_detail;

// ---------------------------------------------------------------------------
// Entry point

void handle_yonu_ipc(IpcContext& ctx, std::string const& name, std::string const& payload) {
    try {
        static std::set<std::string> const kNeedsLcu = {
            "startTournamentGame", "joinTournamentCode",      "setSpells",         "applyRunes",       "banChampion",
            "selectChampion",      "requestChampSelectState", "declineReadyCheck", "acceptReadyCheck",
        };
        if (kNeedsLcu.count(name) != 0 && (!ctx.app.lcu || !ctx.app.lcu->connected.load())) {
            log_line("[Yonu] IPC ignorado (LCU nao conectada): " + name);
            return;
        }
        if (handle_window_settings_command(ctx, name, payload)) return;
        if (handle_league_command(ctx, name, payload)) return;
        if (handle_library_command(ctx, name, payload)) return;
        if (handle_clip_command(ctx, name, payload)) return;
        handle_upload_command(ctx, name, payload);
    } catch (std::exception const& e) {
        log_line("[Yonu] IPC " + utf8_prefix(name, 64) + " falhou: " + exception_tag(e));
    } catch (...) {
        log_line("[Yonu] IPC " + utf8_prefix(name, 64) + " falhou");
    }
}

std::function<void(std::string const&, std::string const&)> make_ipc_forward(IpcContext& ctx) {
    IpcContext* context = &ctx;
    return [context](std::string const& name, std::string const& payload) { handle_yonu_ipc(*context, name, payload); };
}

void install_ipc_context(IpcContext* ctx) { g_installed = ctx; }

IpcContext* installed_ipc_context() { return g_installed; }

// ---------------------------------------------------------------------------
// Window, settings, coaching, update and diagnostics commands

namespace {

bool coaching_ready(IpcContext& ctx) { return ctx.app.coaching && ctx.coaching; }

void apply_coach_settings(IpcContext& ctx) {
    auto const& coach = ctx.app.config->coach;
    ctx.coaching->set_categories(coach.categories);
    ctx.coaching->set_voice(coach.voice);
    ctx.coaching->set_volume(coach.volume);
}

void coaching_start(IpcContext& ctx) {
    if (!coaching_ready(ctx)) return;
    if (ctx.app.config && !ctx.app.config->coach.enabled) return;
    if (!ctx.app.auth_token.empty()) ctx.coaching->set_auth_token(ctx.app.auth_token);
    if (!ctx.app.riot_id.empty()) ctx.coaching->set_session_id(ctx.app.riot_id);
    if (ctx.app.config) apply_coach_settings(ctx);
    ctx.coaching->start_in_game();
}

void coaching_dispatch(IpcContext& ctx, std::string const& payload) {
    if (!coaching_ready(ctx) || payload.empty()) return;
    try {
        ctx.coaching->dispatch_trigger(yonu::platform::parse_json(payload));
    } catch (nlohmann::json::exception const&) {}
}

void request_home_greeting(IpcContext& ctx) {
    if ((ctx.app.config && !ctx.app.config->coach.enabled) || !coaching_ready(ctx) || ctx.app.auth_token.empty()) {
        log_line("[Yonu] requestHomeGreeting: skipped (coach off ou sem auth)");
        return;
    }
    ctx.coaching->dispatch_global_trigger(nlohmann::json{{"kind", "HOME_GREETING"}});
}

void save_coach_config(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.config) return;
    auto& config = *ctx.app.config;
    CoachConfig const before = config.coach;
    bool const was_enabled = before.enabled;
    std::string error;
    if (!config.update_coach_from_json(payload) || !parse_payload(payload).is_object()) error = "configuracao invalida";
    if (error.empty() && !config.save()) error = "nao deu pra salvar a configuracao";
    if (!error.empty()) {
        config.coach = before;
    } else if (coaching_ready(ctx)) {
        apply_coach_settings(ctx);
        if (config.coach.enabled != was_enabled) {
            if (config.coach.enabled) {
                if (ctx.app.live_game && ctx.app.live_game->connected.load()) ctx.coaching->start_in_game();
            } else {
                ctx.coaching->stop();
            }
        }
    }
    send_coach_config_saved(ctx.sink, error);
}

void get_update_status(IpcContext& ctx) {
    if (!ctx.app.update_checker || !ctx.app.client) return;
    UpdateAvailableInfo const info = ctx.app.update_checker->last_info();
    send_update_status(ctx.sink, ctx.app.update_checker->has_pending_update(), info);
}

void show_main_window(IpcContext& ctx) {
    if (ctx.ops.main_window() != 0) ctx.ops.show_host_window_front();
    ctx.ops.hide_toast(Toast::Tray);
}

bool main_window_maximized(platform::WindowId window) {
    auto const state = platform::current_display()->show_state(window);
    return state && *state == platform::ShowState::Maximized;
}

void window_command(IpcContext& ctx, std::string const& name) {
    platform::WindowId const window = ctx.ops.main_window();
    if (window == 0) return;
    auto display = platform::current_display();
    if (name == "minimizeWindow") {
        display->show_window(window, platform::ShowCommand::Minimize);
    } else if (name == "maximizeWindow") {
        display->show_window(
            window, main_window_maximized(window) ? platform::ShowCommand::Restore : platform::ShowCommand::Maximize);
    } else if (name == "startDrag") {
        display->begin_window_move(window);
    } else if (name == "isMaximized") {
        if (ctx.app.client) send_window_state(ctx.sink, main_window_maximized(window));
    }
}

void navigate_main_window(IpcContext& ctx, std::string const& payload) {
    std::string path = "/";
    if (!payload.empty()) {
        if (auto text = string_at(parse_payload(payload), "path")) path = *text;
    }
    send_navigate(ctx.sink, path);
    if (ctx.ops.main_window() != 0) ctx.ops.show_host_window_front();
    ctx.ops.hide_toast(Toast::ClipReady);
    ctx.ops.hide_toast(Toast::ClipUploaded);
}

void edit_command(IpcContext& ctx, std::string const& payload) {
    std::string cmd;
    if (!payload.empty()) {
        auto const doc = parse_payload(payload);
        if (doc.is_discarded()) return;
        cmd = string_at(doc, "cmd").value_or("");
    }
    if (!ctx.app.client) return;
    auto browser = ctx.app.client->GetBrowser();
    if (!browser) return;
    auto frame = browser->focused_frame();
    if (!frame) frame = browser->main_frame();
    if (!frame) return;
    if (cmd == "cut") {
        frame->cut();
    } else if (cmd == "copy") {
        frame->copy();
    } else if (cmd == "paste") {
        frame->paste();
    } else if (cmd == "selectAll") {
        frame->select_all();
    } else if (cmd == "undo") {
        frame->undo();
    } else if (cmd == "redo") {
        frame->redo();
    } else {
        log_line("[Yonu] editCommand desconhecido: " + utf8_prefix(cmd, 120));
    }
}

void set_auth_token(IpcContext& ctx, std::string const& payload) {
    std::string token;
    try {
        auto const doc = yonu::platform::parse_json(payload);
        token = doc.value("token", std::string());
    } catch (std::exception const& e) {
        // The parser's own message quotes the input, which holds the token.
        log_line("[Yonu] setAuthToken parse error: " + exception_tag(e));
        return;
    }
    ctx.ops.apply_auth_token(token, "web bridge");
}

void get_summoner_name(IpcContext& ctx) {
    if (!ctx.app.client) return;
    std::string name = ctx.app.riot_id;
    if (name.empty() && ctx.app.lcu) {
        name = ctx.app.lcu->summoner_name();
        if (!name.empty()) set_riot_id_member(name);
    }
    send_summoner_name(ctx.sink, name);
}

void get_gameflow_phase(IpcContext& ctx) {
    if (!ctx.app.client) return;
    GameflowPhase const phase = ctx.app.lcu ? ctx.app.lcu->phase.load() : GameflowPhase::None;
    send_gameflow_phase(ctx.sink, gameflow_phase_to_string(phase));
}

void get_settings(IpcContext& ctx) {
    if (!ctx.app.client || !ctx.app.config) return;
    auto settings = yonu::platform::parse_json_or_discarded(ctx.app.config->recording_to_json());
    if (!settings.is_object()) settings = nlohmann::json::object();
    settings["storageUsageBytes"] = ctx.app.store ? ctx.app.store->storage_usage_bytes() : 0;
    settings["recordingCount"] = ctx.app.store ? ctx.app.store->list().size() : 0;
    // The folder of config.json could not be used at start: the page says
    // which one the next start tries again.
    if (std::string const kept = ctx.app.config->output_dir_kept_for_next_start(); !kept.empty())
        settings["configuredOutputDir"] = kept;
    send_settings(ctx.sink, settings);
}

// Folders of the system, refused with everything under them.
constexpr char const* kSystemTrees[] = {"/bin",    "/boot", "/dev",  "/etc", "/lib", "/lib32", "/lib64",
                                        "/libx32", "/proc", "/sbin", "/sys", "/usr", "/var"};
// Folders that hold other people's or other programs' folders: refused
// themselves, while a folder of the user's below them may be fine.
constexpr char const* kSharedParents[] = {"/", "/home", "/media", "/mnt", "/opt", "/root", "/run", "/srv", "/tmp"};

bool same_or_under(std::filesystem::path const& path, std::filesystem::path const& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// The path with every link of its existing part resolved; the missing rest
// is appended as written (already lexically normal).
std::optional<std::filesystem::path> resolve_through_links(std::filesystem::path const& path) {
    std::error_code ec;
    std::filesystem::path existing = path;
    std::filesystem::path rest;
    while (!std::filesystem::exists(existing, ec)) {
        if (ec || !existing.has_relative_path()) return std::nullopt;
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    std::filesystem::path resolved = std::filesystem::canonical(existing, ec);
    if (ec) return std::nullopt;
    if (!rest.empty()) resolved /= rest;
    return resolved.lexically_normal();
}

bool owned_writable_folder(std::filesystem::path const& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == ::geteuid() && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// Nothing in it but, at most, the empty clips and scratch folders this
// program makes and what it leaves of its own: the library's mark, an
// unfinished merge's or cut's files, a killed montage's working folder.
// `ours` tells whether anything of this program's was seen.
bool holds_nothing(std::filesystem::path const& path, std::string_view only_child, bool& ours) {
    std::error_code ec;
    std::filesystem::directory_iterator it(path, ec);
    if (ec) return false;
    bool const in_clips = only_child != "clips";
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code fec;
        auto const type = it->symlink_status(fec).type();
        std::string const name = it->path().filename().string();
        if (type == std::filesystem::file_type::regular &&
            (recording_store_detail::is_leftover_name(name, in_clips) ||
             (!in_clips && name == recording_store_detail::kLibraryMarkName))) {
            ours = true;
            continue;
        }
        if (in_clips && only_child == "_tmp" && type == std::filesystem::file_type::directory &&
            recording_store_detail::is_working_folder_name(name)) {
            ours = true;
            continue;
        }
        if (only_child.empty() || name != only_child || !it->is_directory(ec)) return false;
        if (!holds_nothing(it->path(), only_child == "clips" ? "_tmp" : "", ours)) return false;
    }
    return !ec;
}

// Holding a recording this program wrote, or else nothing but its own
// (`ours` then tells whether anything of its own is there): a folder of
// someone else's files is never taken over, and a folder with the user's
// own videos (a "clips" folder of theirs, a video beside some other JSON)
// is not ours.
bool empty_or_ours(std::filesystem::path const& path, bool& ours) {
    if (holds_nothing(path, "clips", ours)) return true;
    RecordingStore const probe(path.string());
    auto const entries = probe.list();
    ours = std::any_of(entries.begin(), entries.end(),
                       [&](LocalRecording const& entry) { return probe.written_by_us(entry); });
    return ours;
}

}  // namespace

std::string ipc_detail::recordings_dir_refusal(std::string const& dir, std::string& resolved, FolderCheck check) {
    namespace fs = std::filesystem;
    if (dir.empty() || dir.find('\0') != std::string::npos) return "pasta vazia";
    fs::path const asked = fs::path(dir).lexically_normal();
    if (!asked.is_absolute()) return "a pasta precisa ser um caminho absoluto";
    auto const path = resolve_through_links(asked);
    if (!path) return "a pasta nao pode ser lida";
    fs::path const folder = path->has_filename() ? *path : path->parent_path();
    // The home folder and every folder above it hold the user's own files; a
    // folder inside it is the user's even where homes live under a system
    // tree (/var/home).
    bool inside_home = false;
    if (char const* home = std::getenv("HOME"); home && *home) {
        if (auto const h = resolve_through_links(fs::path(home).lexically_normal()); h) {
            fs::path const home_dir = h->has_filename() ? *h : h->parent_path();
            if (same_or_under(home_dir, folder)) return "a pasta pessoal ou uma pasta acima dela";
            // A home set to the root or a system folder itself vouches for nothing.
            bool const plain_home = std::none_of(std::begin(kSystemTrees), std::end(kSystemTrees),
                                                 [&](char const* tree) { return home_dir == fs::path(tree); }) &&
                                    std::none_of(std::begin(kSharedParents), std::end(kSharedParents),
                                                 [&](char const* parent) { return home_dir == fs::path(parent); });
            inside_home = plain_home && same_or_under(folder, home_dir);
        }
    }
    if (!inside_home) {
        for (char const* tree : kSystemTrees)
            if (same_or_under(folder, tree)) return "pasta do sistema";
        for (char const* parent : kSharedParents)
            if (folder == fs::path(parent)) return "pasta do sistema";
    }
    std::error_code ec;
    // Only the save that chose the folder makes it: at start a missing
    // folder is a disk not mounted, and making it would put the library on
    // the disk underneath the mount point.
    if (!fs::exists(folder, ec)) {
        if (check == FolderCheck::AtStart) return "a pasta nao esta la agora";
        if (!platform::make_dirs(folder.string(), 0755)) return "a pasta nao pode ser criada";
    }
    if (!owned_writable_folder(folder)) return "a pasta precisa ser sua e gravavel";
    bool ours = false;
    if (!empty_or_ours(folder, ours)) return "a pasta precisa estar vazia ou ja ter gravacoes";
    // An empty folder without the mark was never accepted as it is now: at
    // start it is the bare mount point of a disk that is not there.
    if (check == FolderCheck::AtStart && !ours) return "a pasta esta vazia e sem a marca da biblioteca (disco fora?)";
    if (!recording_store_detail::mark_library_folder(folder.string())) return "a pasta precisa ser sua e gravavel";
    resolved = folder.string();
    return {};
}

std::string ipc_detail::startup_recordings_dir(std::string const& configured, std::string const& fallback) {
    if (configured.empty() || configured == fallback) return fallback;
    std::string resolved;
    std::string const refusal = recordings_dir_refusal(configured, resolved, FolderCheck::AtStart);
    if (refusal.empty()) return resolved;
    log_line("[Yonu] Pasta de gravacoes do config.json recusada (" + refusal + "): " + utf8_prefix(configured, 200) +
             "; usando a pasta padrao " + fallback +
             " so nesta execucao (o config.json continua com ela, e a proxima abertura tenta de novo)");
    return fallback;
}

std::shared_ptr<RecordingStore> ipc_detail::open_library_at_start(ConfigManager& config, std::string const& stand_in) {
    config.use_output_dir_for_this_run(startup_recordings_dir(config.recording.outputDir, stand_in));
    auto store = std::make_shared<RecordingStore>(config.recording.outputDir);
    store->set_stand_in_dir(stand_in);
    store->remove_leftovers(0);
    return store;
}

namespace {

// Every save is all or nothing: a payload refused in any part, a refused
// folder or a file that could not be written leaves the settings in memory,
// on disk and in the services as they were, and the page is told so.
void save_settings(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.config) return;
    auto& config = *ctx.app.config;
    RecordingConfig const before = config.recording;
    std::string const old_dir = before.outputDir;
    std::string error;
    if (!config.update_recording_from_json(payload) || !parse_payload(payload).is_object())
        error = "configuracao invalida";
    if (error.empty() && config.recording.outputDir != old_dir) {
        std::string resolved;
        if (std::string const refusal =
                recordings_dir_refusal(config.recording.outputDir, resolved, FolderCheck::AtSave);
            !refusal.empty()) {
            log_line("[Yonu] saveSettings: outputDir recusado (" + refusal +
                     "): " + utf8_prefix(config.recording.outputDir, 200));
            error = "pasta de gravacoes recusada: " + refusal;
        } else {
            config.recording.outputDir = resolved;
        }
    }
    if (error.empty() && !config.save()) error = "nao deu pra salvar a configuracao";
    if (!error.empty()) {
        config.recording = before;
        send_settings_saved(ctx.sink, error);
        return;
    }
    if (config.recording.outputDir != old_dir) config.forget_output_dir_for_this_run();
    if (ctx.app.recorder) ctx.app.recorder->apply_config(config.recording);
    if (ctx.app.store && config.recording.outputDir != old_dir) ctx.app.store->set_dir(config.recording.outputDir);
    send_settings_saved(ctx.sink, error);
}

void save_assistant_config(IpcContext& ctx, std::string const& payload) {
    if (!ctx.app.config) return;
    auto& config = *ctx.app.config;
    AssistantConfig const before = config.assistant;
    std::string error;
    if (!config.update_assistant_from_json(payload) || !parse_payload(payload).is_object())
        error = "configuracao invalida";
    if (error.empty() && !config.save()) error = "nao deu pra salvar a configuracao";
    if (!error.empty()) config.assistant = before;
    send_assistant_config(ctx.sink, config.assistant_to_json());
    send_assistant_config_saved(ctx.sink, error);
}

void open_logs_folder(IpcContext& ctx) {
    std::string const folder = appdata_dir();
    if (folder.empty()) return;
    ctx.ops.open_in_file_manager(folder);
    send_logs_folder_opened(ctx.sink, folder);
}

void get_diagnostics(IpcContext& ctx) {
    if (!ctx.app.client) return;
    nlohmann::json d = {
        {"lcuConnected", ctx.app.lcu && ctx.app.lcu->connected.load()},
        {"recording", ctx.app.recorder && ctx.app.recorder->recording.load()},
        {"hasAuthToken", !ctx.app.auth_token.empty()},
        {"uploadQueueSize", ctx.app.upload_queue ? ctx.app.upload_queue->snapshot().size() : std::size_t{0}},
        {"storageBytes", ctx.app.store ? ctx.app.store->storage_usage_bytes() : std::int64_t{0}},
    };
    if (ctx.app.config) d["outputDir"] = ctx.app.config->recording.outputDir;
    send_diagnostics(ctx.sink, d);
}

}  // namespace

bool ipc_detail::handle_window_settings_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    static std::pair<char const*, Toast> const kDismiss[] = {
        {"dismissMatchFoundToast", Toast::MatchFound},
        {"dismissClipReadyToast", Toast::ClipReady},
        {"dismissTrayToast", Toast::Tray},
        {"dismissChallengeToast", Toast::Challenge},
        {"dismissClipUploadedToast", Toast::ClipUploaded},
        {"dismissUpdateToast", Toast::UpdateAvailable},
        {"dismissUploadQueue", Toast::UploadQueue},
        {"dismissStatusToast", Toast::Status},
    };
    if (name == "coaching:start") {
        coaching_start(ctx);
    } else if (name == "coaching:stop") {
        if (coaching_ready(ctx)) ctx.coaching->stop();
    } else if (name == "coaching:dispatch") {
        coaching_dispatch(ctx, payload);
    } else if (name == "checkUpdates") {
        if (ctx.app.update_checker) ctx.app.update_checker->trigger_check_now();
    } else if (name == "applyUpdate") {
        ctx.ops.apply_update_now();
    } else if (name == "getUpdateStatus") {
        get_update_status(ctx);
    } else if (name == "getTrayHint") {
        ctx.ops.anunciar_dica_da_bandeja();
    } else if (name == "showMainWindow") {
        show_main_window(ctx);
    } else if (name == "pinUploadQueue") {
    } else if (name == "navigateMainWindow") {
        navigate_main_window(ctx, payload);
    } else if (name == "setAuthToken") {
        set_auth_token(ctx, payload);
    } else if (name == "getSummonerName") {
        get_summoner_name(ctx);
    } else if (name == "getGameflowPhase") {
        get_gameflow_phase(ctx);
    } else if (name == "minimizeWindow" || name == "maximizeWindow" || name == "startDrag" || name == "isMaximized") {
        window_command(ctx, name);
    } else if (name == "closeWindow") {
        ctx.ops.hide_host_window_to_tray();
    } else if (name == "getSettings") {
        get_settings(ctx);
    } else if (name == "getMicrophones") {
        if (ctx.app.client) send_microphones(ctx.sink, ctx.ops.capture_sources());
    } else if (name == "getCoachConfig") {
        if (ctx.app.client && ctx.app.config) send_coach_config(ctx.sink, ctx.app.config->coach_to_json());
    } else if (name == "saveCoachConfig") {
        save_coach_config(ctx, payload);
    } else if (name == "getAssistantConfig") {
        if (ctx.app.config) send_assistant_config(ctx.sink, ctx.app.config->assistant_to_json());
    } else if (name == "saveAssistantConfig") {
        save_assistant_config(ctx, payload);
    } else if (name == "requestHomeGreeting") {
        request_home_greeting(ctx);
    } else if (name == "saveSettings") {
        save_settings(ctx, payload);
    } else if (name == "editCommand") {
        edit_command(ctx, payload);
    } else if (name == "openLogsFolder") {
        open_logs_folder(ctx);
    } else if (name == "getDiagnostics") {
        get_diagnostics(ctx);
    } else if (name == "painelAcao") {
        std::string acao;
        try {
            auto const doc = yonu::platform::parse_json(payload);
            acao = doc.value("acao", std::string());
        } catch (std::exception const& e) {
            log_line("[Yonu] painelAcao parse error: " + exception_tag(e));
            return true;
        }
        acao_do_painel(ctx, acao);
    } else {
        for (auto const& [dismiss, toast] : kDismiss) {
            if (name == dismiss) {
                ctx.ops.hide_toast(toast);
                return true;
            }
        }
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// League client, champ-select, tournament and spectate commands

namespace {

void join_tournament_code(IpcContext& ctx, std::string const& payload) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, code = payload, lcu = ctx.app.lcu] {
        TournamentJoinResult result{false, 0, "LCU nao disponivel"};
        if (lcu) result = lcu->join_tournament_code(code);
        post([c, result] { send_tournament_join_result(c->sink, result); });
    });
}

void start_tournament_game(IpcContext& ctx) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, lcu = ctx.app.lcu] {
        nlohmann::json reply = {{"success", false}};
        if (lcu) {
            HttpResponse const response = lcu->lcu_post("/lol-lobby/v1/lobby/custom/start-champ-select", "");
            bool const ok = response.status >= 200 && response.status <= 299;
            reply["success"] = ok;
            reply["http_code"] = response.status;
            if (!ok && !response.body.empty()) reply["error"] = utf8_prefix(response.body, 200);
            log_line("[Yonu] start-champ-select -> HTTP " + std::to_string(response.status));
        }
        std::string text = event_json(reply);
        post([c, text = std::move(text)] { send_tournament_start_result(c->sink, text); });
    });
}

void spectate_game(IpcContext& ctx, std::string const& payload) {
    SpecArgs args;
    if (std::string error = spec_args_de(payload, args); !error.empty()) {
        enviar_resultado_spec(ctx.sink, error);
        return;
    }
    // The folder search reads the Wine prefix's files (a FIFO or a slow disk
    // there must not freeze the pages) and the launch watches the game
    // through its first seconds: both run on a worker, with the picker when
    // the search finds nothing; the folder and the result come back to the
    // UI thread.
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    DesktopOps* ops = &ctx.ops;
    ctx.start_worker([post, c, ops, args, busca = ctx.ops.busca_da_pasta_do_lol()] {
        std::wstring chosen = busca();
        std::string error;
        if (chosen.empty()) {
            log_line("[Yonu] spec: pasta do LoL não achada, abrindo o seletor");
            error = ops->perguntar_pasta_do_lol(chosen);
        }
        bool const have_folder = error.empty();
        if (have_folder) error = lancar_spec(chosen, args);
        post([c, have_folder, error = std::move(error), chosen = std::move(chosen)] {
            if (have_folder) c->ops.lembrar_pasta_do_lol(chosen);
            enviar_resultado_spec(c->sink, error);
        });
    });
}

void choose_lol_folder(IpcContext& ctx) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    DesktopOps* ops = &ctx.ops;
    ctx.start_worker([post, c, ops] {
        std::wstring chosen;
        std::string error = ops->perguntar_pasta_do_lol(chosen);
        post([c, error = std::move(error), chosen = std::move(chosen)] {
            if (error.empty()) c->ops.lembrar_pasta_do_lol(chosen);
            send_lol_folder_result(c->sink, error, wide_to_utf8(chosen));
        });
    });
}

void apply_runes(IpcContext& ctx, std::string const& payload) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, payload, lcu = ctx.app.lcu] {
        bool ok = false;
        try {
            auto const page = yonu::platform::parse_json(payload);
            ok = lcu ? lcu->apply_runes(page) : false;
        } catch (nlohmann::json::exception const& e) {
            ok = false;
            platform::output_debug_string(std::string("[Yonu] Erro ao parsear runas: ") + e.what() + "\n");
        }
        post([c, ok] { send_apply_runes_result(c->sink, ok); });
    });
}

void set_spells(IpcContext& ctx, std::string const& payload) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, payload, lcu = ctx.app.lcu] {
        bool ok = false;
        try {
            auto const doc = yonu::platform::parse_json(payload);
            if (lcu) {
                int const spell2 = int32_at(doc, "spell2Id");
                int const spell1 = int32_at(doc, "spell1Id");
                ok = lcu->set_summoner_spells(spell1, spell2);
            }
        } catch (nlohmann::json::exception const&) {
            ok = false;
        }
        post([c, ok] { send_set_spells_result(c->sink, ok); });
    });
}

void select_champion(IpcContext& ctx, std::string const& payload) {
    log_line("[Yonu] IPC selectChampion " + utf8_prefix(payload, 120));
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, payload, lcu = ctx.app.lcu] {
        bool ok = false;
        bool lock = false;
        int champion = 0;
        try {
            auto const doc = yonu::platform::parse_json(payload);
            champion = int32_at(doc, "championId");
            if (doc.contains("lock")) lock = doc.at("lock").get<bool>();
            if (lcu) {
                int const action = int32_at(doc, "actionId");
                ok = lcu->select_champion(champion, action, lock);
            }
        } catch (nlohmann::json::exception const&) {
            ok = false;
        }
        post([c, ok, lock, champion] { send_select_champion_result(c->sink, ok, lock, champion); });
    });
}

void ban_champion(IpcContext& ctx, std::string const& payload) {
    log_line("[Yonu] IPC banChampion " + utf8_prefix(payload, 120));
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, payload, lcu = ctx.app.lcu] {
        bool ok = false;
        int champion = 0;
        try {
            auto const doc = yonu::platform::parse_json(payload);
            champion = int32_at(doc, "championId");
            if (lcu) {
                int const action = int32_at(doc, "actionId");
                ok = lcu->ban_champion(champion, action);
            }
        } catch (nlohmann::json::exception const&) {
            ok = false;
        }
        post([c, ok, champion] { send_ban_champion_result(c->sink, ok, champion); });
    });
}

void ready_check(IpcContext& ctx, bool accept) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, accept, lcu = ctx.app.lcu] {
        if (lcu) {
            if (accept)
                lcu->accept_ready_check();
            else
                lcu->decline_ready_check();
        }
        post([c] { c->ops.hide_toast(Toast::MatchFound); });
    });
}

void request_champ_select_state(IpcContext& ctx) {
    auto post = ctx.result_poster();
    IpcContext* c = &ctx;
    ctx.start_worker([post, c, lcu = ctx.app.lcu] {
        if (!lcu) return;
        nlohmann::json session = lcu->get_champ_select_session();
        if (session.is_null() || ((session.is_object() || session.is_array()) && session.empty())) return;
        remove_chat_credentials(session);  // the page is the service's: the room's secrets stay here
        std::string text = event_json(session);
        post([c, text = std::move(text)] { send_champ_select_state(c->sink, text); });
    });
}

}  // namespace

bool ipc_detail::handle_league_command(IpcContext& ctx, std::string const& name, std::string const& payload) {
    if (name == "joinTournamentCode") {
        join_tournament_code(ctx, payload);
    } else if (name == "openChampSelectWindow") {
        ctx.ops.show_champ_select_window(platform::web_origin() + "/champ-select/compact?source=desktop");
    } else if (name == "startTournamentGame") {
        start_tournament_game(ctx);
    } else if (name == "spectateGame") {
        spectate_game(ctx, payload);
    } else if (name == "getAgentState") {
        if (ctx.app.agent && ctx.agent_snapshot) send_agente_estado(ctx.sink, ctx.agent_snapshot());
    } else if (name == "getLolFolder") {
        send_lol_folder(ctx.sink, wide_to_utf8(ctx.ops.pasta_do_lol()));
    } else if (name == "chooseLolFolder") {
        choose_lol_folder(ctx);
    } else if (name == "applyRunes") {
        apply_runes(ctx, payload);
    } else if (name == "setSpells") {
        set_spells(ctx, payload);
    } else if (name == "selectChampion") {
        select_champion(ctx, payload);
    } else if (name == "acceptReadyCheck") {
        ready_check(ctx, true);
    } else if (name == "declineReadyCheck") {
        ready_check(ctx, false);
    } else if (name == "banChampion") {
        ban_champion(ctx, payload);
    } else if (name == "requestChampSelectState") {
        request_champ_select_state(ctx);
    } else {
        return false;
    }
    return true;
}

}  // namespace yonu
