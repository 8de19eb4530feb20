// The desktop program's entry point: command line, single instance, the
// services in their fixed order, the main window, the main loop and the
// shutdown in its fixed order.
//
// Threads: the main thread is the UI thread and the browser engine's; it
// creates and wires every service. The game watcher runs on its own thread
// from step 15 to shutdown step 1; the tray-panel pre-render thread only
// sleeps and posts; the shell's short-lived workers are counted
// (shell_tasks.h) and waited for, with a bound, at shutdown. Services'
// callbacks run on their threads and only copy and post.
#include "desktop/shell/main_win.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/browser/app.h"
#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/client.h"
#include "desktop/browser/local_file_handler.h"
#include "desktop/browser/local_http_server.h"
#include "desktop/browser/overlay.h"
#include "desktop/browser/toast.h"
#include "desktop/browser/tray.h"
#include "desktop/browser/tray_panel.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/coaching/audio_player.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/input/input_capture.h"
#include "desktop/league/lcu_service.h"
#include "desktop/league/live_game.h"
#include "desktop/recording/recorder.h"
#include "desktop/recording/recording_store.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/ingame_frame_reporter.h"
#include "desktop/reporting/league_reporter.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/auth.h"
#include "desktop/shell/coaching_outputs.h"
#include "desktop/shell/command_line.h"
#include "desktop/shell/esports_match.h"
#include "desktop/shell/game_watcher.h"
#include "desktop/shell/gameflow_handler.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/in_game_pipeline.h"
#include "desktop/shell/instance.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/recording_finish.h"
#include "desktop/shell/remote_wiring.h"
#include "desktop/shell/reporter_ops_wiring.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/shell_wiring.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_checker.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/dpi.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/browser/web_engine.h"
#include "platform/dialogs.h"
#include "platform/exclusive_open.h"
#include "platform/host_window.h"
#include "platform/http.h"
#include "platform/json_text.h"
#include "platform/privileges.h"
#include "platform/process.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"
#include "platform/ui_timers.h"

namespace yonu {

namespace {

volatile std::sig_atomic_t g_signal_quit = 0;
// The UI loop's context, woken by the quit signals.
GMainContext* volatile g_loop_context = nullptr;

void on_quit_signal(int) {
    int const saved_errno = errno;
    g_signal_quit = 1;
    // The loop sleeps until one of its sources has work; GLib's own signal
    // sources wake a context from their handler the same way.
    if (GMainContext* ctx = g_loop_context) g_main_context_wakeup(ctx);
    errno = saved_errno;
}

// The loop wakes for its sources (browser engine, windows, timers, posted
// tasks, the instance socket, the quit signals); this cap only bounds a
// wait that nothing woke.
constexpr int kLoopIdleCapMs = 1000;

void log(std::string const& line) { dbg_log(line.c_str()); }

ShutdownTiming g_timing;

void install_signal_handlers() {
    g_loop_context = g_main_context_default();
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A closed terminal or a dropped ssh session ends the program the same
    // way: its recording still gets its sidecar and its files are removed.
    sigaction(SIGHUP, &sa, nullptr);
    // A peer closing a pipe must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

// Upload-queue listener: the page and the window get the list; a clip that
// completes during this run gets its notice once.
void on_upload_queue_changed(std::vector<UploadJob> const& jobs) {
    send_upload_queue(jobs);
    static std::set<std::string> seen_pending;
    static std::set<std::string> announced;
    static std::int64_t const process_start_ms = UploadQueue::now_ms();
    for (auto const& job : jobs) {
        if (job.state != UploadState::completed) {
            seen_pending.insert(job.localId);
            continue;
        }
        if (job.kind != "clip" || job.cloudRecordingId.empty() || job.matchId.empty()) continue;
        if (!announced.insert(job.localId).second) continue;
        bool const fresh = seen_pending.count(job.localId) || job.enqueuedAtMs >= process_start_ms ||
                           (job.finishedAtMs > 0 && job.finishedAtMs >= process_start_ms);
        if (!fresh) continue;
        std::string const origin = platform::web_origin();
        std::string const clip_url = origin + "/clip/" + job.matchId + "/" + job.cloudRecordingId;
        std::string thumb;
        if (!job.publicUrl.empty()) {
            auto const dot = job.publicUrl.find_last_of('.');
            thumb = dot == std::string::npos ? job.publicUrl : job.publicUrl.substr(0, dot) + ".jpg";
        }
        toast_clip_uploaded_show(g_app.instance, origin + "/toast/clip-uploaded?source=desktop&clipUrl=" +
                                                     percent_encode(clip_url) + "&thumbUrl=" + percent_encode(thumb));
    }
}

// One pass of the main loop; false when it ended.
bool main_loop_pass() {
    if (g_app.quit_requested) return false;
    web::wait_for_work(kLoopIdleCapMs);
    if (g_signal_quit) g_app.quit_requested = true;
    return !g_app.quit_requested;
}

void run_main_loop() {
    while (main_loop_pass()) {}
}

// Pumps the loop until `done` or the bound passes; true when done.
template <class F>
bool pump_until(F done, std::chrono::milliseconds bound) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        web::do_message_loop_work();
        platform::ui_timers().run_due();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string build_line() { return std::string("[Yonu] Build: ") + __DATE__ + " " + __TIME__; }

// The fixed text of a start-up failure, then its cause on a line of its own.
// The whole reaches standard error and the log; the box only when a display
// opens, and a quit signal closes it.
void startup_error(std::string const& text, std::string const& cause = {}) {
    std::string const whole = cause.empty() ? text : text + "\n" + cause;
    std::cerr << "Yonu - Erro: " << whole << std::endl;
    log("[Yonu] ERRO na partida: " + whole);
    // The box is read once: what went wrong first, the general advice after.
    std::string const boxed = cause.empty() ? text : cause + "\n\n" + text;
    platform::show_startup_error_box("Yonu - Erro", boxed, [] { return g_signal_quit != 0; });
}

}  // namespace

void set_shutdown_timing(ShutdownTiming timing) { g_timing = timing; }

int yonu_main(int argc, char** argv) {
    // Restarted through pkexec, the program becomes the user who asked
    // before it reads a file, loads a plug-in or starts a thread: only the
    // reads of another process's entries keep more than the user's rights.
    if (std::string why; platform::drop_to_requesting_user(why) == platform::DropResult::Failed) {
        std::fprintf(stderr, "Yonu: recusado rodar como administrador: %s\n", why.c_str());
        return 1;
    }
    platform::mark_own_executable_in_use();
    platform::mark_ui_thread();
    wire_in_game_pipeline();

    // The command line, restored after an update when it came empty, and the flags it carries.
    std::vector<std::string> args(argv, argv + argc);
    std::string command_line = platform::join_command_line(args);
    std::string const data_dir = appdata_dir();
    if (args.size() < 2)
        command_line =
            restore_relaunch_args(command_line, data_dir + "/relaunch-args.txt", std::chrono::system_clock::now());
    set_own_command_line(command_line);
    StartFlags const flags = parse_start_flags(command_line, [] { return platform::computer_name(); });
    apply_start_flags(flags);
    // The environment and the locale change here or never: no thread runs yet.
    auto app = std::make_shared<YonuApp>();
    web::CommandLine const engine_switches(platform::split_command_line(command_line));
    web::prepare_process(app, engine_switches);

    // The start-up lines of the log, DPI awareness and the signals that end the program.
    {
        char buf[256];
        static int instance_marker = 0;
        g_app.instance = &instance_marker;
        std::snprintf(buf, sizeof buf, "[Yonu] wWinMain called. hinstance=%p", g_app.instance);
        log(buf);
    }
    log(build_line());
    // Text from outside the process refused at the JSON door is told here.
    platform::set_json_refusal_reporter([](std::string const& line) { log("[Yonu] " + line); });
    char const* const dpi_mode = enable_per_monitor_dpi();
    log("[Yonu] CefExecuteProcess returned -1 — main process.");
    log(std::string("[Yonu] DPI awareness: ") + dpi_mode);
    install_signal_handlers();

    // One instance at a time: the lock lives in the data folder.
    ensure_dir(data_dir);
    switch (acquire_single_instance(data_dir)) {
        case InstanceCheck::AnotherRuns:
            log("[Yonu] Another instance is already running. Exiting.");
            // Started from a terminal, the user sees why nothing new opened.
            std::cerr << "Yonu: o Yonu ja esta aberto; a janela dele foi chamada e este inicio termina aqui."
                      << std::endl;
            return 0;
        case InstanceCheck::Failed:
            startup_error("Nao foi possivel abrir a pasta de dados: " + data_dir,
                          "Causa: " + single_instance_failure());
            return 1;
        case InstanceCheck::HandoverFailed:
            // The instance that started this one is still closing: it is
            // the one that runs (or ends); the user is told why this one did not start.
            startup_error("Nao foi possivel reiniciar como administrador: o Yonu anterior nao encerrou a tempo.");
            return 1;
        case InstanceCheck::Acquired:
            break;
    }

    // The browser engine's settings: locale, product name, cache in the data folder.
    log("[Yonu] Main process — configuring CEF settings...");
    web::Settings settings;
    log("[Yonu] No sandbox info — disabling sandbox.");
    settings.locale = "pt-BR";
    settings.user_agent_product = std::string("Yonu/") + kYonuVersion;
    settings.render_init_data = render_init_data();
    log("[Yonu] Ensuring appdata dir...");
    ensure_dir(data_dir);
    log("[Yonu] appdata dir = " + data_dir);
    settings.cache_path = data_dir + "/cef-cache";
    settings.start_web_process_early = true;
    // The pages trust the CA the program's own connections trust.
    settings.ca_file = platform::default_ca_file();

    // Settings, the recordings library, the upload queue and the recorder control,
    // before the browser engine: the page asks for them from its first message.
    log("[Yonu] Pre-initializing recorder (OBS) before CEF...");
    g_app.config = std::make_shared<ConfigManager>();
    g_app.config->load();
    champ_select_window::set_config_manager(g_app.config.get());
    // A folder set by hand or by the earlier build is held to what a save
    // accepts before it becomes the library. One refused now (a disk that
    // mounts late) is replaced for this run only: config.json keeps it.
    std::string const stand_in = g_app.config->default_output_dir();
    g_app.store = ipc_detail::open_library_at_start(*g_app.config, stand_in);
    // The default folder's videos play like the rest of the library.
    set_local_media_roots({stand_in});

    std::string const api = platform::api_base();
    std::string const queue_file = data_dir + "/upload-queue.json";
    g_app.upload_queue = std::make_shared<UploadQueue>();
    g_app.upload_queue->set_api_url(api);
    g_app.upload_queue->set_queue_file(queue_file);
    g_app.upload_queue->set_store(g_app.store);
    g_app.upload_queue->set_ffmpeg_path(ffmpeg_path());
    g_app.upload_queue->set_listener(
        [](std::vector<UploadJob> const& jobs) { post_to_ui_thread([jobs] { on_upload_queue_changed(jobs); }); });
    log("[Yonu] UploadQueue created: " + queue_file);

    g_app.recorder = std::make_shared<Recorder>();
    g_app.recorder->apply_config(g_app.config->recording);
    g_app.recorder->set_stand_in_dir(stand_in);
    g_app.recorder->set_ffmpeg_exe(ffmpeg_path());
    std::string const watermark = exe_dir() + "/yonu-watermark.png";
    g_app.recorder->set_watermark_path(watermark);
    log("[Yonu] Watermark asset path: " + watermark);
    g_app.recorder->set_error_callback([](std::string const& code, std::string const& message, bool ended) {
        post_to_ui_thread([code, message, ended] { on_recorder_error(code, message, ended); });
    });

    // The game watcher starts the recorder engine when the game starts.
    start_game_watcher();

    // The loopback video server, serving the recordings library to the trusted origin.
    {
        auto& server = g_local_http_server();
        server.set_root_provider([] { return g_app.store ? g_app.store->dir() : std::string(); });
        server.set_allowed_origins({platform::web_origin()});
        if (server.start()) {
            char buf[128];
            std::snprintf(buf, sizeof buf, "[Yonu] Local HTTP server: %s", server.base_url().c_str());
            log(buf);
        } else {
            log("[Yonu] WARNING: Local HTTP server failed to start; video playback will fall back to yonu://local "
                "handler.");
        }
    }

    // The browser engine; without it there is no window to show, so the program ends.
    log("[Yonu] Calling CefInitialize...");
    if (!web::initialize(settings, app, engine_switches)) {
        startup_error("Falha ao inicializar o CEF.\nVerifique se todos os binarios do CEF estao presentes.",
                      web::initialize_failure());
        stop_game_watcher();
        g_local_http_server().stop();
        release_single_instance();
        return 1;
    }
    log("[Yonu] CefInitialize OK!");
    g_app.cef_initialized = true;

    // The window that runs tasks posted to the UI thread and receives the hotkey.
    if (create_task_window())
        log("[Yonu] Task dispatcher window created.");
    else
        log("[Yonu] WARNING: Failed to create task dispatcher window.");

    // The tray icon and its menu.
    log("[Yonu] Creating tray...");
    g_app.tray = std::make_shared<SystemTray>();
    if (g_app.tray->initialize(g_app.instance, [](TrayMenuId id) { on_tray_menu(id); }))
        log("[Yonu] Tray OK.");
    else
        log("[Yonu] WARNING: Tray icon creation failed.");
    g_app.tray->version_text = utf8_to_wide(app_version_string());
    // The kind of click is not looked at: any click toggles the panel.
    g_app.tray->on_click = [](TrayClick) { abrir_painel_da_bandeja(); };

    // Page commands from every window reach the dispatcher from here on.
    wire_ui_commands(PageSink::real(g_app));

    // The tray panel is painted ahead, so that it opens at once.
    start_tray_panel_prerender();

    // The main window opens before the services are made: its web
    // and network processes start up while this thread builds the services,
    // and the page's first messages wait for the loop, which runs only once
    // every service exists.
    log("[Yonu] Opening browser window...");
    if (g_overlay_page_only_mode) {
        log("[Yonu] *** OVERLAY-PAGE-ONLY MODE — abrindo /overlay?debug=1 numa janela CEF normal ***");
        ensure_cef_browser(platform::web_origin() + "/overlay?debug=1&source=desktop");
    } else {
        ensure_cef_browser(url_inicial());
    }
    if (g_overlay_test_mode) {
        log("[Yonu] *** OVERLAY-TEST MODE — disparando overlay_show com follow_lol=false ***");
        post_to_ui_thread([] {
            overlay_show(g_app.instance, platform::web_origin() + "/overlay?debug=1&test=1&source=desktop",
                         "top-right");
            send_overlay_command("start");
        });
    }

    // The League client link, the live game, the remote control, the agent and the reporters.
    log("[Yonu] Creating services...");
    g_app.lcu = std::make_shared<LcuService>();
    g_app.lcu->set_elevation_callback([](bool needed) {
        post_to_ui_thread([needed] {
            if (g_app.tray) g_app.tray->needs_elevation = needed;
        });
    });
    g_app.lcu->set_disconnect_callback([] {
        post_to_ui_thread([] {
            if (g_app.remote_control) g_app.remote_control->on_lcu_disconnected();
            if (g_app.in_game_pipeline && g_match_road.stop_in_game_pipeline)
                g_match_road.stop_in_game_pipeline("LCU desconectou");
        });
    });
    log("[Yonu] LcuService created.");
    g_app.live_game = std::make_shared<LiveGameService>();
    log("[Yonu] LiveGameService created.");
    create_remote_control();
    if (g_agent_mode) {
        log("[Yonu] modo agente: " + g_agent_nome);
        iniciar_modo_agente();
    }
    g_app.esports_reporter = std::make_shared<EsportsReporter>();
    g_app.esports_reporter->set_api_base(api);
    g_app.frame_reporter = std::make_shared<IngameFrameReporter>();
    g_app.frame_reporter->set_api_base(api);
    if (!g_app.config->authToken.empty()) g_app.frame_reporter->set_auth_token(g_app.config->authToken);
    g_app.league_reporter = std::make_shared<LeagueReporter>();
    g_app.league_reporter->set_api_base(api);
    g_app.league_reporter->set_client_version(app_version_string());
    g_match_road.wire_esports_reporter_match = wire_esports_reporter_match;
    create_reporter_ops(api);
    log("[Yonu] EsportsReporter + LeagueReporter created.");

    // The match orchestration, the login from config.json, the upload worker, the
    // voice player and the update checker.
    wire_match_road();
    apply_auth_token(g_app.config->authToken, "config.json");
    g_app.upload_queue->start();
    log("[Yonu] UploadQueue started.");
    g_app.audio_player = std::make_shared<AudioPlayer>();
    g_app.audio_player->start();
    log("[Yonu] AudioPlayer started.");
    g_app.update_checker = std::make_shared<UpdateChecker>();
    wire_update_gate(*g_app.update_checker);
    g_app.update_checker->start();
    log("[Yonu] UpdateChecker started.");
    // The main window's service for the coach, made with the services it uses.
    create_coaching_service();

    // Every service exists: the loop runs until quit is asked for.
    log("[Yonu] All services started. Entering message loop...");
    run_main_loop();
    int const code = shutdown_program();
    // A worker still running past the shutdown's bound reads the program's
    // statics: the process ends here rather than destroy them under it.
    if (int const left = shell_tasks_running(); left > 0) {
        log("[Yonu] " + std::to_string(left) + " tarefa(s) ainda rodando — saindo sem esperar.");
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return code;
}

int shutdown_program() {
    // Nothing new starts: the game watcher and any engine start still coming up end first.
    log("[Yonu] Encerrando...");
    // An engine still coming up (the watcher's launch, a recording start)
    // is not waited for; the stop of a recording still on is.
    if (g_app.recorder) g_app.recorder->cancel_starts();
    stop_game_watcher();
    // The match ends: champ-select polling, the bookmark hotkey, the in-game pipeline.
    if (g_match_road.stop_champ_select_polling) g_match_road.stop_champ_select_polling();
    if (g_match_road.unregister_bookmark_hotkey) g_match_road.unregister_bookmark_hotkey();
    // A match still on writes its recording's sidecar first: the pipeline
    // ends now and its finish runs while the services it needs still exist.
    if (g_app.in_game_pipeline && g_match_road.stop_in_game_pipeline)
        g_match_road.stop_in_game_pipeline("programa encerrando");
    if (!pump_until([] { return g_finalize_inflight.load() == 0; }, g_timing.finalize_wait))
        log("[Yonu] Gravacao ainda finalizando apos 30s — seguindo com o encerramento.");
    if (g_app.frame_reporter) g_app.frame_reporter->stop();
    // The services' threads stop.
    if (g_app.lcu) g_app.lcu->stop();
    if (g_app.live_game) g_app.live_game->stop();
    parar_modo_agente();
    if (auto capture = current_input_capture()) capture->stop();
    if (g_app.coaching) g_app.coaching->stop();
    if (g_app.update_checker) g_app.update_checker->stop();
    if (g_app.remote_control) g_app.remote_control->stop();
    stop_reporter_ops();
    if (g_app.upload_queue) g_app.upload_queue->stop();
    // The recorder engine stops its recording, if any, and quits.
    if (g_app.recorder) {
        if (g_app.recorder->recording) g_app.recorder->stop();
        g_app.recorder->shutdown();
    }
    // Every browser window closes.
    if (g_app.client && g_app.browser_alive) g_app.client->CloseBrowser(false);
    champ_select_window::destroy();
    overlay_hide();
    toast_hide_all();
    tray_panel_destroy();
    // The main browser is given a bounded time to close.
    if (g_app.cef_initialized) {
        pump_until([] { return !g_app.browser_alive; }, g_timing.browser_close_wait);
        if (g_app.browser_alive) log("[Yonu] Browser nao fechou em 3s — seguindo com CefShutdown.");
    }
    // The main browser client goes before the engine shuts down.
    {
        auto client = std::move(g_app.client);
        g_app.client = nullptr;
        client.reset();
    }
    // Workers that post to the UI thread or call services finish first;
    // the dispatcher's drop what they would still post.
    unwire_ui_commands(g_timing.worker_wait);
    set_shell_tasks_stopping(true);
    wait_shell_tasks(g_timing.worker_wait);
    // The tray, the windows, the browser engine and the UI task queue.
    if (g_app.tray) g_app.tray->shutdown();
    destroy_host_window();
    if (g_app.cef_initialized) web::shutdown();
    destroy_task_window();
    close_ui_task_queue();
    // The loopback server reads the recording store through its provider.
    g_local_http_server().stop();
    // The services are released.
    // The coaching service's threads read slots of `g_app` (the voice
    // player, remote control) from their callbacks: they end before any
    // slot is emptied. A request of theirs in flight ends at once.
    if (g_app.coaching) g_app.coaching->shutdown();
    g_app.tray.reset();
    // The remote control lives on to process exit; it must not keep the link.
    if (g_app.remote_control) g_app.remote_control->set_lcu_service(nullptr);
    g_app.lcu.reset();
    g_app.live_game.reset();
    g_app.recorder.reset();
    g_app.upload_queue.reset();
    // The reporters' queues let go of a worker stuck in a POST after a bounded wait.
    g_app.esports_reporter.reset();
    g_app.frame_reporter.reset();
    g_app.league_reporter.reset();
    // Their own threads (the coaching worker's post-game job, the voice
    // player) still log: they end here, not after the process's statics.
    g_app.coaching.reset();
    g_app.audio_player.reset();
    release_single_instance();
    log("[Yonu] Encerrado.");
    return 0;
}

}  // namespace yonu
