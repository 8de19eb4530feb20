// The earlier build's start-up, main loop and shutdown.
//
// Threads: the main thread is the UI thread and the browser engine's; it
// creates and wires every service. The League client link calls its phase
// function on its polling thread, which only posts here; the game thread
// starts the match recording; workers of the dispatcher are counted and
// waited for (bounded) at shutdown.
#include "previous/shell/main_win.h"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "desktop/browser/app.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/tray.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/shell/should_stream.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/browser/web_engine.h"
#include "platform/child_process.h"
#include "platform/dialogs.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/host_window.h"
#include "platform/service_addresses.h"
#include "platform/single_instance.h"
#include "platform/system_info.h"
#include "platform/ui_timers.h"
#include "previous/clips/uploader.h"
#include "previous/core/config_manager.h"
#include "previous/shell/champ_select_poller.h"
#include "previous/shell/choices.h"
#include "previous/shell/main_window.h"
#include "previous/shell/tray_actions.h"
#include "previous/shell/ui_commands.h"

namespace yonu::previous {

namespace web = platform::web;

namespace {

volatile std::sig_atomic_t g_signal_quit = 0;
void on_quit_signal(int) { g_signal_quit = 1; }

PreviousApp g_app;
std::unique_ptr<IpcContext> g_ctx;
std::unique_ptr<platform::SingleInstance> g_instance;
guint g_instance_watch = 0;  // the UI loop's watch of the instance socket
std::unique_ptr<ChampSelectPoller> g_champ_select;
std::thread g_game_thread;
std::string g_recording_path;

void log(std::string const& line) { dbg_log(line.c_str()); }

void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A closed terminal or a dropped ssh session ends the program the same
    // way: its recording still gets its sidecar and its files are removed.
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void send_to_main_page(std::string const& event, std::string const& payload) {
    if (g_app.client) g_app.client->SendToRenderer(event, payload);
}

bool host_exists() { return main_window_exists(g_app); }
void show_host_front() { show_main_window_front(g_app); }

void open_main(std::string const& url) {
    open_main_window(g_app, url, [](std::string const& name, std::string const& payload) {
        if (g_ctx) handle_yonu_ipc(*g_ctx, name, payload);
    });
}

// Asks the service, on a worker, whether this champ select is reported; the
// answer attaches the esports reporter to its match (or detaches it) on the
// UI thread.
void wire_esports_match() {
    auto const esports = g_app.esports;
    if (!esports || !g_ctx) return;
    std::string const token = g_app.config ? g_app.config->authToken : std::string();
    if (token.empty()) {
        log("[Yonu] should-stream skipped: sem auth token.");
        return;
    }
    std::string const riot_id = g_app.lcu ? g_app.lcu->summoner_name() : std::string();
    if (riot_id.find('#') == std::string::npos) {
        log("[Yonu] should-stream skipped: Riot ID ainda nao detectado.");
        return;
    }
    auto const workers = g_ctx->workers;
    workers->start([token, riot_id, lcu = g_app.lcu, esports, workers] {
        auto result = run_should_stream_check(token, riot_id, lcu, nullptr);
        if (result && !workers->closed())
            post_to_ui_thread([esports, r = std::move(*result)] { apply_should_stream_result(*esports, r); });
    });
}

// The match recording: started on the game thread, finished on the UI thread.
void start_game_thread() {
    if (g_game_thread.joinable() || !g_app.recorder) return;
    g_game_thread = std::thread([recorder = g_app.recorder] {
        std::string path;
        if (recorder->start(path)) post_to_ui_thread([path] { g_recording_path = path; });
    });
}

void finish_game() {
    if (g_game_thread.joinable()) g_game_thread.join();
    if (!g_app.recorder || !g_app.recorder->recording.load()) return;
    std::int64_t const started = g_app.recorder->start_ms.load();
    g_app.recorder->stop();
    std::string const path = g_recording_path.empty() ? g_app.recorder->output_path() : g_recording_path;
    if (path.empty() || !g_app.store) return;
    std::string riot = g_app.lcu ? g_app.lcu->summoner_name() : std::string();
    RiotIdParts const parts = split_riot_id(riot);
    nlohmann::json const events = g_app.live_game ? g_app.live_game->get_events_json() : nlohmann::json::array();
    g_app.store->write_sidecar(path, 0, g_app.lcu ? g_app.lcu->platform_id() : std::string(), parts.game_name,
                               parts.tag_line, g_app.lcu ? g_app.lcu->summoner_puuid() : std::string(), "", started,
                               g_app.recorder->duration_ms.load(), events);
    g_app.last_video_path = path;
    g_recording_path.clear();
    log("[Yonu] Gravacao finalizada: " + path);
}

void on_phase(GameflowPhase phase) {
    if (g_app.lcu && g_ctx) link_riot_id_if_new(*g_ctx, g_app.lcu->summoner_name());
    if (phase != GameflowPhase::ChampSelect && g_champ_select) g_champ_select->stop();
    switch (phase) {
        case GameflowPhase::None:
        case GameflowPhase::Lobby:
        case GameflowPhase::Matchmaking:
        case GameflowPhase::WaitingForStats:
        case GameflowPhase::EndOfGame:
            if (g_app.esports) g_app.esports->set_match_id("");
            break;
        default:
            break;
    }
    switch (phase) {
        case GameflowPhase::ChampSelect: {
            open_main(platform::web_origin() + "/champ-select?source=desktop");
            if (g_ctx) handle_yonu_ipc(*g_ctx, "requestChampSelectState", "");
            if (g_champ_select && !g_champ_select->running()) g_champ_select->start();
            wire_esports_match();
            break;
        }
        case GameflowPhase::InProgress:
            start_game_thread();
            break;
        case GameflowPhase::WaitingForStats:
        case GameflowPhase::EndOfGame:
        case GameflowPhase::None:
            finish_game();
            break;
        default:
            break;
    }
    send_to_main_page("gameflowPhase", nlohmann::json{{"phase", gameflow_phase_to_string(phase)}}.dump());
}

std::string build_line() { return std::string("[Yonu] Build: ") + __DATE__ + " " + __TIME__; }

int shutdown_program() {
    platform::output_debug_string("[Yonu] Encerrando...\n");
    if (g_game_thread.joinable()) g_game_thread.join();
    if (g_champ_select) g_champ_select->stop();
    if (g_app.lcu) g_app.lcu->stop();
    if (g_app.live_game) g_app.live_game->stop();
    if (g_app.upload_queue) g_app.upload_queue->stop();
    if (g_app.recorder) {
        if (g_app.recorder->recording.load()) g_app.recorder->stop();
        g_app.recorder->shutdown();
    }
    if (g_app.client && g_app.browser_alive) g_app.client->CloseBrowser(false);
    if (g_app.engine_initialized) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (g_app.browser_alive && std::chrono::steady_clock::now() < deadline) {
            web::do_message_loop_work();
            platform::ui_timers().run_due();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    g_app.client.reset();
    if (g_ctx) {
        g_ctx->workers->close();
        g_ctx->workers->wait(std::chrono::seconds(3));
    }
    PostQueue::abort_posts();
    PostQueue::wait_posts(std::chrono::seconds(3));
    if (g_app.tray) g_app.tray->shutdown();
    if (host_exists()) platform::host_windows().destroy(g_app.host);
    g_app.host = 0;
    if (g_app.engine_initialized) web::shutdown();
    destroy_task_window();
    g_ctx.reset();
    g_champ_select.reset();
    g_app.tray.reset();
    g_app.esports.reset();
    g_app.lcu.reset();
    g_app.live_game.reset();
    g_app.recorder.reset();
    g_app.uploader.reset();
    g_app.upload_queue.reset();
    g_app.store.reset();
    g_app.config.reset();
    if (g_instance_watch) g_source_remove(g_instance_watch);
    g_instance_watch = 0;
    g_instance.reset();
    platform::output_debug_string("[Yonu] Encerrado.\n");
    return 0;
}

}  // namespace

int previous_main(int argc, char** argv) {
    platform::mark_ui_thread();
    std::vector<std::string> const args(argv, argv + argc);
    {
        char buf[96];
        static int instance_marker = 0;
        std::snprintf(buf, sizeof buf, "[Yonu] wWinMain called. hinstance=%p", static_cast<void*>(&instance_marker));
        log(buf);
    }
    log(build_line());
    install_signal_handlers();

    // One of the two programs at a time: the lock is shared with yonu.
    std::string const data_dir = appdata_dir();
    ensure_dir(data_dir);
    std::string error;
    g_instance = platform::SingleInstance::acquire(data_dir, static_cast<std::uint32_t>(::getuid()), &error);
    if (!g_instance) {
        if (error == "held") {
            log("[Yonu] Another instance is already running. Exiting.");
            std::cerr << "Yonu: o Yonu ja esta aberto; a janela dele foi chamada e este inicio termina aqui."
                      << std::endl;
            return 0;
        }
        log("[Yonu] single instance: " + error);
        std::cerr << "Yonu - Erro: Nao foi possivel abrir a pasta de dados: " << data_dir << "\nCausa: " << error
                  << std::endl;
        return 1;
    }
    g_instance->on_request = [](platform::InstanceRequest r) {
        if (r != platform::InstanceRequest::Activate) return false;
        show_host_front();
        return true;
    };
    // A knock on the socket is one of the window messages the loop waits
    // for, not a check of its own on every pass.
    if (g_instance->socket_fd() >= 0)
        g_instance_watch = g_unix_fd_add(
            g_instance->socket_fd(), G_IO_IN,
            [](gint, GIOCondition, gpointer) -> gboolean {
                if (g_instance) g_instance->poll();
                return G_SOURCE_CONTINUE;
            },
            nullptr);

    // The browser engine's settings, with the earlier build's choices.
    apply_previous_browser_choices();
    web::Settings settings;
    settings.cache_path = data_dir + "/cef-cache";
    settings.render_init_data = render_init_data();

    // Settings, the recordings library, the upload queue and the recorder control.
    log("[Yonu] Pre-initializing recorder (OBS) before CEF...");
    g_app.config = std::make_shared<ConfigManager>();
    g_app.config->load();
    g_app.store = std::make_shared<RecordingStore>(g_app.config->recording.outputDir, platform::real_clock(),
                                                   previous_store_options());
    g_app.store->set_merge_tools(previous_merge_tools());
    // Without the loopback video server the recordings folder is reached
    // through "yonu://local/" only.
    set_local_media_roots({g_app.config->recording.outputDir});
    std::string const api = platform::api_base();
    g_app.upload_queue = std::make_shared<UploadQueue>(platform::real_clock(), previous_upload_queue_options());
    g_app.upload_queue->set_queue_file(data_dir + "/upload-queue.json");
    g_app.upload_queue->set_ffmpeg_path(ffmpeg_path());
    g_app.upload_queue->set_api_url(api);
    g_app.upload_queue->set_store(g_app.store);
    g_app.upload_queue->start();
    g_app.recorder = std::make_shared<Recorder>(platform::real_clock(), previous_recorder_options());
    g_app.recorder->apply_config(g_app.config->recording);
    g_app.recorder->set_ffmpeg_exe(ffmpeg_path());
    g_app.recorder->set_watermark_path(exe_dir() + "/yonu-watermark.png");
    if (g_app.recorder->initialize(""))
        log("[Yonu] Recorder initialized with OBS.");
    else
        log("[Yonu] Recorder: OBS not available, using FFmpeg fallback.");

    // The browser engine; without it the program ends.
    auto app = std::make_shared<YonuApp>();
    web::CommandLine engine_switches(args);
    if (!web::initialize(settings, app, engine_switches)) {
        // The fixed text, then the cause on a line of its own; a quit signal
        // closes the box.
        std::string const cause = web::initialize_failure();
        std::string const text = "Falha ao inicializar o CEF.\nVerifique se todos os binarios do CEF estao presentes." +
                                 (cause.empty() ? std::string() : "\n" + cause);
        std::cerr << "Yonu - Erro: " << text << std::endl;
        log("[Yonu] ERRO na partida: " + text);
        platform::show_startup_error_box("Yonu - Erro", text, [] { return g_signal_quit != 0; });
        g_app.upload_queue->stop();
        g_app.recorder->shutdown();
        return 1;
    }
    g_app.engine_initialized = true;

    // The UI task window and the page's command dispatcher.
    create_task_window();
    g_ctx = std::make_unique<IpcContext>(IpcContext{g_app, send_to_main_page, post_to_ui_thread, WindowOps{},
                                                    std::make_shared<Workers>(), &ClipGenerator::cut_single, api,
                                                    ffmpeg_path()});
    g_ctx->window.minimize = [] {
        if (host_exists()) platform::host_windows().show(g_app.host, platform::ShowCommand::Minimize);
    };
    g_ctx->window.toggle_maximize = [] {
        if (host_exists())
            platform::host_windows().show(g_app.host, main_window_maximized(g_app) ? platform::ShowCommand::Restore
                                                                                   : platform::ShowCommand::Maximize);
    };
    g_ctx->window.hide = [] {
        if (host_exists()) platform::host_windows().show(g_app.host, platform::ShowCommand::Hide);
    };
    g_ctx->window.is_maximized = [] { return main_window_maximized(g_app); };
    g_ctx->window.open_folder = [](std::string const& folder) {
        platform::SpawnOptions o;
        o.argv = {"xdg-open", folder};
        o.search_path = true;
        o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
        o.new_session = true;
        platform::spawn_detached(std::move(o));
    };
    g_ctx->window.pick_folder = [](std::string const& start) {
        return platform::dialogs().pick_folder("Escolher pasta", start).value_or(std::string());
    };

    g_app.tray = std::make_shared<SystemTray>();
    g_app.tray->menu_entries = previous_tray_menu;
    static int tray_marker = 0;
    auto const tray_menu = [](TrayMenuId id) {
        on_previous_tray_menu(g_app, TrayWindowOps{show_host_front, open_main}, id);
    };
    if (!g_app.tray->initialize(&tray_marker, tray_menu)) log("[Yonu] WARNING: Tray icon creation failed.");
    g_app.lcu = std::make_shared<LcuService>(LcuTiming{}, LcuProcessProbe{}, previous_lcu_options());
    g_app.live_game = std::make_shared<LiveGameService>();
    g_app.uploader = std::make_shared<Uploader>();
    log("[Yonu] Uploader created.");
    if (!g_app.config->authToken.empty()) g_app.uploader->set_auth_token(g_app.config->authToken);
    g_app.upload_queue->set_auth_token(g_app.config->authToken);
    g_app.esports = std::make_shared<EsportsReporter>(platform::real_clock(), previous_esports_delivery());
    g_app.esports->set_api_base(api);
    g_app.esports->set_auth_token(g_app.config->authToken);
    g_champ_select = std::make_unique<ChampSelectPoller>(g_app.lcu, g_app.esports,
                                                         [] { post_to_ui_thread([] { wire_esports_match(); }); });
    g_app.lcu->start(
        [](GameflowPhase phase, nlohmann::json const&) { post_to_ui_thread([phase] { on_phase(phase); }); });

    // The main window on the library's home page.
    open_main(platform::web_origin() + "/home?source=desktop");

    // The main loop, until quit is asked for or a signal ends the program.
    while (!g_app.quit_requested.load()) {
        web::wait_for_work(1);
        if (g_signal_quit) g_app.quit_requested = true;
    }
    return shutdown_program();
}

}  // namespace yonu::previous
