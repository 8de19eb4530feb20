#include "desktop/shell/in_game_pipeline.h"

#include <mutex>
#include <utility>
#include <vector>

#include "desktop/browser/overlay.h"
#include "desktop/browser/tray.h"
#include "desktop/coaching/audio_player.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/input/audio_activity.h"
#include "desktop/input/input_capture.h"
#include "desktop/input/lol_hud.h"
#include "desktop/input/lol_keybinds.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/reporting/ingame_frame_reporter.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/recording_finish.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

std::atomic<bool> recording_started{false};

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

// Key capture is made on the live game poller's thread and read on the UI
// thread: the slot of `g_app` is only touched under this lock.
std::mutex g_input_capture_mutex;

// Counts the games started in this run; each live-event callback keeps the
// count of its own game, so that a recording start that completes after its
// game ended (the engine's own start can take many seconds) is known as late.
std::atomic<std::uint64_t> g_game_serial{0};

std::shared_ptr<InputCapture> ensure_input_capture() {
    std::lock_guard<std::mutex> lock(g_input_capture_mutex);
    if (!g_app.input_capture) g_app.input_capture = std::make_shared<InputCapture>();
    return g_app.input_capture;
}

// A recording whose start completed after its game ended: nobody else will
// finish it, and left running it would swallow the next match. It is
// finished as its own game's recording, unless a finish already took it on.
void finish_late_recording(nlohmann::json const& game_data, std::string const& out_path) {
    std::shared_ptr<Recorder> const recorder = g_app.recorder;
    if (!recorder || !recorder->recording.load() || recorder->output_path() != out_path) return;
    if (recording_finish_taken(out_path)) return;
    log("[Yonu] Gravacao iniciada depois do fim do jogo: " + out_path);
    if (g_match_road.finish_recording_async)
        g_match_road.finish_recording_async(game_data, "gravacao iniciada depois do fim do jogo", false);
}

// A start on its worker: the next game's first event must not begin a
// second one beside it.
std::atomic<bool> g_start_in_flight{false};

void run_recording_start(std::shared_ptr<Recorder> const& recorder, std::uint64_t serial,
                         nlohmann::json const& game_data) {
    std::string out_path;
    if (recorder->start(out_path)) {
        log("[Yonu] Recording started (game loaded): " + out_path);
        auto const capture = ensure_input_capture();
        // Key times become offsets into the video.
        capture->start(recorder->start_ms.load(), load_lol_keybinds());
        post_to_ui_thread([serial, game_data, out_path] {
            if (serial != g_game_serial.load() || !g_app.in_game_pipeline.load()) {
                finish_late_recording(game_data, out_path);
                return;
            }
            show_game_overlay_then([] { send_overlay_command(current_page_sink(), "start"); });
        });
        return;
    }
    std::string const code = recorder->last_error();
    log("[Yonu] Failed to start recording: " + code);
    // The latch is its game's: a later game has a fresh one.
    if (serial == g_game_serial.load()) recording_started = false;
    std::uint64_t const free_mb = code == "no_space" ? recorder->free_mb() : 0;
    std::string const dir = recorder->output_dir();
    post_to_ui_thread([code, free_mb, dir] { send_recording_skipped(current_page_sink(), code, free_mb, dir); });
}

void on_live_event(bool record_this_game, std::uint64_t serial, nlohmann::json const& game_data,
                   GameEvent const& event) {
    platform::output_debug_string("[Yonu] Evento ao vivo: " + event.eventName + "\n");
    if (!record_this_game) return;
    if (recording_started.exchange(true)) return;
    // Taken once: the UI thread may let the slot go meanwhile.
    std::shared_ptr<Recorder> const recorder = g_app.recorder;
    if (!recorder || recorder->recording.load()) return;
    if (g_start_in_flight.exchange(true)) {
        // An earlier game's start still runs; a later event tries again.
        recording_started = false;
        return;
    }
    // The start can take the engine's whole launch (ready, configure,
    // start): it runs on a worker of its own, so that the poller, which the
    // UI thread stops and joins at the end of the game, never waits for it.
    start_shell_task([recorder, serial, game_data] {
        // An update held back while this start ran may go ahead once it ended.
        struct Ended {
            ~Ended() {
                g_start_in_flight = false;
                post_to_ui_thread([] { on_update_gate_idle(); });
            }
        } ended;
        if (!shell_tasks_stopping()) run_recording_start(recorder, serial, game_data);
    });
}

}  // namespace

bool recording_start_in_flight() { return g_start_in_flight.load(); }

void wire_in_game_pipeline() {
    g_match_road.stop_in_game_pipeline = stop_in_game_pipeline;
    g_match_road.finish_recording_async = finish_recording_async;
    g_match_road.show_game_overlay = show_game_overlay;
    g_match_road.make_live_event_callback = make_live_event_callback;
    g_match_road.pre_game_ranked_snapshot = [](std::shared_ptr<CoachingService> coaching,
                                               std::shared_ptr<LcuService> lcu) {
        pre_game_ranked_snapshot(coaching, lcu);
    };
}

std::shared_ptr<InputCapture> current_input_capture() {
    std::lock_guard<std::mutex> lock(g_input_capture_mutex);
    return g_app.input_capture;
}

LiveGameService::EventCallback make_live_event_callback(bool record_this_game) {
    // Made once per game start: the game's first event may try again.
    recording_started = false;
    std::uint64_t const serial = ++g_game_serial;
    nlohmann::json const game_data = g_app.game_data;
    return [record_this_game, serial, game_data](GameEvent const& event) {
        on_live_event(record_this_game, serial, game_data, event);
    };
}

void pre_game_ranked_snapshot(std::shared_ptr<CoachingService> const& coaching,
                              std::shared_ptr<LcuService> const& lcu) {
    if (!coaching || !lcu) return;
    for (char const* queue : {"RANKED_SOLO_5x5", "RANKED_FLEX_SR", "RANKED_PREMADE_5x5"}) {
        LcuService::RankedSnapshot const snap = lcu->get_ranked_snapshot(queue);
        if (snap.ranked)
            coaching->capture_pre_game_ranked_snapshot(queue, snap.tier, snap.division, snap.league_points);
    }
}

std::string overlay_url(std::string const& position, bool hud_found, double hud_scale) {
    std::string url = platform::web_origin() + "/overlay?source=desktop&pos=" + position;
    if (hud_found) url += "&hud=" + format_fixed(hud_scale, 3);
    return url;
}

std::function<void(bool me, bool allies)> make_voice_activity_callback(bool mic_on, bool voice_on) {
    return [mic_on, voice_on](bool me, bool allies) {
        post_to_ui_thread([=] { send_audio_activity(current_page_sink(), mic_on, voice_on, me, allies); });
    };
}

void show_game_overlay() { show_game_overlay_then({}); }

void show_game_overlay_then(std::function<void()> after_shown) {
    auto const& config = g_app.config;
    if (config && !config->assistant.overlayEnabled) {
        log("[Overlay] desligado no Assistente — skip");
        if (after_shown) after_shown();
        return;
    }
    std::string const position = config ? config->assistant.overlayPosition : std::string("top-right");
    // The game's PersistedSettings.json is a file of the game's folder: it is
    // read on a worker (never on the UI thread, whatever it turns out to be),
    // and the overlay shows once it is read, if the match still runs.
    start_shell_task([position, after_shown = std::move(after_shown)] {
        LolHudConfig const hud = load_lol_hud_config();
        std::string const url = overlay_url(position, hud.found, hud.globalScale);
        post_to_ui_thread([url, position, after_shown] {
            if (!g_app.in_game_pipeline.load()) return;
            overlay_show(g_app.instance, url, position);
            if (after_shown) after_shown();
        });
    });

    PageSink const& sink = current_page_sink();
    send_share_viewers(sink, std::nullopt);
    if (config) send_assistant_config(sink, config->assistant_to_json(), true);

    if (!g_app.audio_activity) g_app.audio_activity = std::make_shared<AudioActivity>();
    if (g_app.audio_activity->running.load()) return;
    bool const mic_on = config && config->recording.captureMic;
    bool const voice_on = config && (config->recording.captureDiscord || config->recording.captureVoice);
    std::string const mic_device = config ? config->recording.micDeviceId : std::string();
    g_app.audio_activity->start(mic_on, mic_device, default_voice_programs(),
                                make_voice_activity_callback(mic_on, voice_on));
}

void stop_in_game_pipeline(std::string const& reason) {
    if (!g_app.in_game_pipeline.exchange(false)) return;
    log("[Yonu] Encerrando pipeline in-game: " + reason);
    if (g_match_road.finish_recording_async) g_match_road.finish_recording_async(g_app.game_data, reason, false);
    if (g_app.live_game) g_app.live_game->stop();
    if (auto capture = current_input_capture()) capture->stop();
    if (g_app.coaching) g_app.coaching->stop();
    if (g_app.frame_reporter) g_app.frame_reporter->stop();
    if (g_app.audio_player) {
        g_app.audio_player->clear_queue();
        log("[Yonu] Fila de áudio do coach limpa (fim da partida)");
    }
    overlay_hide();
    if (g_app.audio_activity) g_app.audio_activity->stop();
    if (g_match_road.unregister_bookmark_hotkey) g_match_road.unregister_bookmark_hotkey();
    if (g_app.tray) g_app.tray->set_tooltip(L"yonu - Aguardando partida...");
}

}  // namespace yonu
