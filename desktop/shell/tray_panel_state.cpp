// The tray panel's state record, its two encodings for the panel page and
// the panel's actions.
#include "desktop/browser/client.h"
#include "desktop/clips/upload_queue.h"
#include "desktop/league/lcu_service.h"
#include "desktop/recording/recorder.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/update_checker.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace {

char const* flag(bool value) { return value ? "1" : "0"; }

}  // namespace

EstadoDoPainel estado_do_painel(AppState const& app, DesktopOps& ops) {
    EstadoDoPainel e;
    if (app.lcu && app.lcu->connected.load()) {
        e.lcuConnected = true;
        e.summoner = app.lcu->summoner_name();
        e.phase = gameflow_phase_to_string(app.lcu->phase.load());
    }
    if (app.upload_queue) {
        for (auto const& job : app.upload_queue->snapshot())
            if (static_cast<int>(job.state) <= 2) ++e.uploadCount;
    }
    e.recording = app.recorder && app.recorder->recording.load();
    e.updateVersion = ops.update_pronta();
    e.updateReady = !e.updateVersion.empty();
    e.needsElevation = ops.tray_needs_elevation();
    return e;
}

EstadoDoPainel estado_do_painel() {
    IpcContext* ctx = installed_ipc_context();
    return ctx ? estado_do_painel(ctx->app, ctx->ops) : EstadoDoPainel{};
}

std::string painel_url(EstadoDoPainel const& e) {
    return platform::web_origin() + "/toast/painel?source=desktop&version=" + app_version_string() +
           "&lcuConnected=" + flag(e.lcuConnected) + "&summoner=" + percent_encode(e.summoner) +
           "&phase=" + percent_encode(e.phase) + "&recording=" + flag(e.recording) +
           "&uploadCount=" + std::to_string(e.uploadCount) + "&updateReady=" + flag(e.updateReady) +
           "&updateVersion=" + percent_encode(e.updateVersion) + "&needsElevation=" + flag(e.needsElevation);
}

std::string painel_estado_json(EstadoDoPainel const& e) {
    return event_json({
        {"version", app_version_string()},
        {"lcuConnected", e.lcuConnected},
        {"summoner", e.summoner},
        {"phase", e.phase},
        {"recording", e.recording},
        {"uploadCount", e.uploadCount},
        {"updateReady", e.updateReady},
        {"updateVersion", e.updateVersion},
        {"needsElevation", e.needsElevation},
    });
}

void acao_do_painel(IpcContext& ctx, std::string const& acao) {
    if (acao == "fechar") {
        ctx.ops.hide_tray_panel();
        return;
    }
    if (acao == "recarregarPrincipal") {
        if (ctx.app.client) {
            if (auto browser = ctx.app.client->GetBrowser()) browser->reload();
        }
        return;
    }
    if (acao == "procurarUpdate") {
        ctx.ops.hide_tray_panel();
        if (ctx.app.update_checker) ctx.app.update_checker->trigger_check_now();
        return;
    }
    ctx.ops.hide_tray_panel();
    if (acao == "abrir") {
        ctx.ops.show_cef_browser();
    } else if (acao == "fila") {
        ctx.ops.on_tray_menu(TrayMenuId::UploadQueue);
    } else if (acao == "aplicarUpdate") {
        ctx.ops.apply_update_now();
    } else if (acao == "logs") {
        ctx.ops.on_tray_menu(TrayMenuId::Logs);
    } else if (acao == "restaurarJanela") {
        ctx.ops.reset_host_window_size();
    } else if (acao == "admin") {
        ctx.ops.restart_as_admin();
    } else if (acao == "sair") {
        ctx.app.quit_requested = true;
        ctx.ops.quit_main_loop();
    } else if (acao == "conta") {
        ctx.ops.show_cef_browser();
        if (ctx.app.client && ctx.app.browser_alive) {
            if (auto browser = ctx.app.client->GetBrowser()) {
                if (auto frame = browser->main_frame())
                    frame->load_url(platform::web_origin() + "/settings?tab=conta&source=desktop");
            }
        }
    } else {
        dbg_log(("[Yonu] painelAcao desconhecida: " + ipc_detail::utf8_prefix(acao, 120)).c_str());
    }
}

}  // namespace yonu
