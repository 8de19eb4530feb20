#include "desktop/shell/room_window.h"

#include "desktop/browser/champ_select_window.h"
#include "desktop/core/http_client.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/reporter_ops.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/esports_match.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"

namespace yonu {

std::optional<std::string> run_room_check(std::string const& token, std::string const& riot_id,
                                          std::shared_ptr<LcuService> const& lcu,
                                          std::function<nlohmann::json()> const& lobby) {
    if (partida_personalizada(lcu.get()) != 1) return std::nullopt;
    if (lcu && lcu->joined_by_code.load()) return std::string("entrou pelo código");

    nlohmann::json roster = nlohmann::json::object();
    try {
        if (lobby) roster = lobby();
    } catch (std::exception const&) {
        // A lobby member of an unexpected type must not end the program.
        roster = nlohmann::json::object();
    }
    nlohmann::json const body = {{"lobby", roster}, {"self", riot_id}};
    HttpClient http;
    http.set_auth_token(token);
    HttpResponse const reply = http.post(platform::api_base() + "/orq/me/sala-check", body.dump());
    if (!reply.ok) return std::nullopt;
    try {
        nlohmann::json const doc = yonu::platform::parse_json(reply.body);
        if (!doc.is_object() || !doc.value("abrir", false)) return std::nullopt;
        return doc.value("motivo", std::string("servidor"));
    } catch (nlohmann::json::exception const&) {
        return std::nullopt;
    }
}

void open_sala_window(std::string const& reason, std::function<void(std::string const&)> const& show) {
    if (g_app.last_phase != GameflowPhase::Lobby) return;
    if (g_app.room_window_opened.exchange(true)) return;
    dbg_log(("[Yonu] Sala de jogo de torneio (" + reason + "): janelinha no modo Sala").c_str());
    std::string const url = platform::web_origin() + "/champ-select/compact?source=desktop";
    if (show)
        show(url);
    else
        champ_select_window::show(g_app.instance, url);
}

void maybe_open_sala_window() {
    if (g_app.auth_token.empty() || g_app.room_window_opened.load()) return;
    if (g_app.room_check_running.exchange(true)) return;
    std::string const token = g_app.auth_token;
    std::string const riot_id = g_app.riot_id;
    std::shared_ptr<LcuService> const lcu = g_app.lcu;
    std::shared_ptr<ReporterOps> const ops = g_app.reporter_ops;
    start_shell_task([token, riot_id, lcu, ops] {
        std::optional<std::string> reason;
        try {
            reason = run_room_check(token, riot_id, lcu, [&lcu, &ops] {
                return ops && lcu ? ops->read_lobby(lcu.get()) : nlohmann::json::object();
            });
        } catch (std::exception const&) {
            reason.reset();
        }
        if (reason) post_to_ui_thread([r = *reason] { open_sala_window(r); });
        g_app.room_check_running = false;
    });
}

}  // namespace yonu
