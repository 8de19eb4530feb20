#include "desktop/shell/esports_match.h"

#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

}  // namespace

int partida_personalizada() { return partida_personalizada(g_app.lcu.get()); }

std::optional<ShouldStreamResult> run_should_stream_check(std::string const& token, std::string const& riot_id,
                                                          std::shared_ptr<LcuService> const& lcu) {
    return run_should_stream_check(token, riot_id, lcu, [] { return g_app.spectator_noticed.load(); });
}

void apply_should_stream_result(ShouldStreamResult const& result) {
    if (g_app.esports_reporter) apply_should_stream_result(*g_app.esports_reporter, result);
}

void wire_esports_reporter_match() {
    if (!g_app.esports_reporter) return;
    if (g_app.auth_token.empty()) {
        log("[Yonu] should-stream skipped: sem auth token.");
        return;
    }
    if (g_app.riot_id.empty() || g_app.riot_id.find('#') == std::string::npos) {
        log("[Yonu] should-stream skipped: Riot ID ainda nao detectado.");
        return;
    }
    std::string const token = g_app.auth_token;
    std::string const riot_id = g_app.riot_id;
    std::shared_ptr<LcuService> const lcu = g_app.lcu;
    start_shell_task([token, riot_id, lcu] {
        if (auto result = run_should_stream_check(token, riot_id, lcu))
            post_to_ui_thread([r = std::move(*result)] { apply_should_stream_result(r); });
    });
}

void clear_esports_reporter_match() {
    if (g_app.esports_reporter) g_app.esports_reporter->set_match_id("");
}

}  // namespace yonu
