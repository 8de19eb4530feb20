#include "desktop/shell/reporter_ops_wiring.h"

#include "desktop/core/config_manager.h"
#include "desktop/reporting/reporter_ops.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"

namespace yonu {

namespace {

// Called on the reporter-operations worker while the account sits in a
// lobby: champ-select polling then feeds the broadcast's draft view.
void on_reporter_lobby() {
    post_to_ui_thread([] {
        if (!g_app.lcu || g_app.champ_select_polling.load()) return;
        if (g_app.lcu->phase.load() != GameflowPhase::Lobby) return;
        dbg_log("[Yonu] Repórter na sala: polling do champ select ligado (draft pro HUD)");
        if (g_match_road.start_champ_select_polling) g_match_road.start_champ_select_polling();
    });
}

}  // namespace

void create_reporter_ops(std::string const& api_base) {
    auto ops = std::make_shared<ReporterOps>();
    ops->set_api_base(api_base);
    ops->set_lcu_service(g_app.lcu.get());
    ops->set_version(app_version_string());
    if (g_app.config) ops->set_collector_command(g_app.config->collectorCommand);
    ops->set_on_reporter_lobby(on_reporter_lobby);
    g_app.reporter_ops = std::move(ops);
}

void reporter_ops_take_token(std::string const& token) {
    if (!g_app.reporter_ops) return;
    g_app.reporter_ops->set_auth_token(token);
    if (token.empty())
        g_app.reporter_ops->stop();
    else
        g_app.reporter_ops->start();
}

void stop_reporter_ops() {
    if (g_app.reporter_ops) g_app.reporter_ops->stop();
}

}  // namespace yonu
