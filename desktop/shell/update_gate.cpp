#include "desktop/shell/update_gate.h"

#include <sys/stat.h>

#include "desktop/browser/toast.h"
#include "desktop/browser/tray.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/in_game_pipeline.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/paths.h"
#include "desktop/util/strings.h"
#include "platform/process.h"
#include "platform/service_addresses.h"

namespace yonu {

std::string g_update_pronta;

namespace {
std::unique_ptr<UpdateAvailableInfo> g_held_update;
bool g_apply_update_when_idle = false;
bool g_admin_restart_when_idle = false;
// The engine is being stopped for an update (UI thread only).
bool g_update_applying = false;
std::string g_own_command_line;

void log(std::string const& line) { dbg_log(line.c_str()); }
}  // namespace

void set_own_command_line(std::string const& command_line) { g_own_command_line = command_line; }
std::string own_command_line() { return g_own_command_line; }

// A recording start still running counts too: applying the update stops the
// engine, and the stop would wait for that start.
bool update_gate_busy() {
    return g_app.in_game_pipeline.load() || g_finalize_inflight.load() > 0 || recording_start_in_flight();
}

std::string cut_release_notes(std::string const& notes) {
    if (notes.size() <= 600) return notes;
    return notes.substr(0, 597) + "...";
}

std::string update_available_url(UpdateAvailableInfo const& info) {
    return platform::web_origin() + "/toast/update-available?source=desktop&version=" + info.version +
           "&currentVersion=" + info.currentVersion + "&forceUpdate=" + (info.forceUpdate ? "1" : "0") +
           "&size=" + std::to_string(info.downloadSize) + "&filesChanged=" + std::to_string(info.filesChanged) +
           "&notes=" + percent_encode(cut_release_notes(info.releaseNotes));
}

std::string update_checking_url() {
    return platform::web_origin() + "/toast/update-available?source=desktop&state=checking";
}

std::string update_uptodate_url(std::string const& version) {
    return platform::web_origin() + "/toast/update-available?source=desktop&state=uptodate&currentVersion=" + version;
}

void show_update_toast(UpdateAvailableInfo const& info) {
    toast_update_available_show(g_app.instance, update_available_url(info));
}

void on_update_announced(UpdateAvailableInfo const& info) {
    if (g_app.tray) {
        g_app.tray->update_ready = true;
        g_app.tray->checking = false;
    }
    g_update_pronta = info.version;
    if (!update_gate_busy()) {
        show_update_toast(info);
        return;
    }
    g_held_update = std::make_unique<UpdateAvailableInfo>(info);
    log("[Yonu] update: toast segurado até o fim da partida");
}

void on_update_gate_idle() {
    if (update_gate_busy()) return;
    if (g_held_update) {
        auto held = std::move(g_held_update);
        log("[Yonu] update: partida acabou — mostrando toast segurado");
        show_update_toast(*held);
    }
    if (g_apply_update_when_idle) {
        g_apply_update_when_idle = false;
        log("[Yonu] update: gravação finalizada — aplicando atualização pendente");
        apply_update_now();
    }
    if (g_admin_restart_when_idle) {
        g_admin_restart_when_idle = false;
        if (g_app.quit_requested || g_update_applying) return;  // the update restarts the program
        log("[Yonu] restart_as_admin: gravação finalizada — reiniciando como administrador");
        restart_as_admin();
    }
}

void hold_admin_restart() { g_admin_restart_when_idle = true; }

namespace {

// The UI-thread end of applying an update, once the engine is down.
void finish_update_apply() {
    g_update_applying = false;
    if (!g_app.update_checker) return;
    // A match may have begun while the engine was being stopped: the update
    // waits for its end, as a request made during it would.
    if (update_gate_busy()) {
        g_apply_update_when_idle = true;
        log("[Yonu] update: adiado (partida ou gravação finalizando)");
        return;
    }
    if (platform::split_command_line(g_own_command_line).size() > 1) {
        std::string const dir = appdata_dir();
        ensure_dir(dir);
        std::string const path = dir + "/relaunch-args.txt";
        // The saved arguments decide how the next start behaves: only this
        // user may read or replace them.
        mode_t const old = ::umask(077);
        write_file_atomic(path, g_own_command_line);
        ::umask(old);
        ::chmod(path.c_str(), 0600);
    }
    if (g_app.update_checker->apply_update_and_exit(0)) g_app.quit_requested = true;
}

}  // namespace

void apply_update_now() {
    if (!g_app.update_checker) return;
    if (update_gate_busy()) {
        g_apply_update_when_idle = true;
        log("[Yonu] update: adiado (partida ou gravação finalizando)");
        return;
    }
    if (g_update_applying) {
        log("[Yonu] update: já em andamento");
        return;
    }
    auto recorder = g_app.recorder;
    if (!recorder) {
        finish_update_apply();
        return;
    }
    // Stopping the engine waits for it to quit (seconds when it does not
    // answer): a worker does it, and the window keeps answering meanwhile.
    g_update_applying = true;
    log("[Yonu] update: parando o gravador para aplicar");
    start_shell_task([recorder] {
        recorder->shutdown();
        post_to_ui_thread([] { finish_update_apply(); });
    });
}

void wire_update_gate(UpdateChecker& checker) {
    auto available = [](UpdateAvailableInfo const& info) { post_to_ui_thread([info] { on_update_announced(info); }); };
    checker.on_update_available = available;
    checker.on_force_update = available;
    checker.on_check_started = [] {
        post_to_ui_thread([] { toast_update_available_show(g_app.instance, update_checking_url()); });
    };
    checker.on_up_to_date = [] {
        post_to_ui_thread(
            [] { toast_update_available_show(g_app.instance, update_uptodate_url(app_version_string())); });
    };
}

}  // namespace yonu
