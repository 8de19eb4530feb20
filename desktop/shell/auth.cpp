#include "desktop/shell/auth.h"

#include <atomic>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "desktop/clips/upload_queue.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/ingame_frame_reporter.h"
#include "desktop/reporting/league_reporter.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/reporting/reporter_ops.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/match_effects.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/reporter_ops_wiring.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_events.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/json_text.h"
#include "platform/service_addresses.h"
#include "platform/system_info.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

std::atomic<std::uint64_t> g_auth_session{0};

// The Riot ID link hands over the token of the account it made active.
bool names_another_account(char const* via) {
    std::string const source = via ? via : "";
    return source == "auto-switch" || source == "auto-link";
}

// The services that speak for the account, told its token.
void hand_token_to_session_services(std::string const& token) {
    if (g_app.coaching) g_app.coaching->set_auth_token(token);
    if (g_app.esports_reporter) g_app.esports_reporter->set_auth_token(token);
    if (g_app.frame_reporter) g_app.frame_reporter->set_auth_token(token);
    if (g_app.league_reporter) g_app.league_reporter->set_auth_token(token);
    if (g_app.remote_control) g_app.remote_control->set_auth_token(token);
    if (g_app.reporter_ops) g_app.reporter_ops->set_auth_token(token);
}

// Everything of the session that ends, before the caller goes on: the
// League client link (its phase forgotten, so the next login reports the
// phase the client is in as new), champ select, the game, coaching, the
// reporters and the remote control. Work the old session left queued for
// the UI thread finds the session changed and is dropped.
void end_session(bool to_another_account) {
    ++g_auth_session;
    if (g_app.lcu && g_app.lcu->running.load()) {
        log("[Yonu] Logout — desligando LCU polling.");
        g_app.lcu->stop();
    }
    if (g_app.champ_select_polling.load()) {
        if (g_match_road.stop_champ_select_polling) g_match_road.stop_champ_select_polling();
        if (match_effects().hide_compact_window) match_effects().hide_compact_window();
    }
    // Without the League client link nothing else would end a game in
    // progress (the game watcher rests while logged out): the recording
    // would run on and the update gate stay shut.
    if (g_app.in_game_pipeline.load() && g_match_road.stop_in_game_pipeline)
        g_match_road.stop_in_game_pipeline(to_another_account ? "troca de conta durante a partida"
                                                              : "logout durante a partida");
    if (g_app.coaching) g_app.coaching->stop();
    if (g_app.esports_reporter) g_app.esports_reporter->set_match_id("");
    if (g_app.frame_reporter) g_app.frame_reporter->stop();
    if (g_app.remote_control) g_app.remote_control->stop();
    stop_reporter_ops();
    g_app.last_phase = GameflowPhase::None;
    g_app.last_champ_select = ChampSelectDto{};
}

}  // namespace

std::uint64_t auth_session() { return g_auth_session.load(); }

void apply_auth_token(std::string const& token, char const* via) {
    bool const changed = token != g_app.auth_token;
    bool const replaced = changed && !token.empty() && !g_app.auth_token.empty();
    bool const to_another_account = replaced && names_another_account(via);
    if (token.empty() || to_another_account) {
        // A post still on its way finds the token gone and is dropped.
        hand_token_to_session_services("");
        end_session(to_another_account);
    } else if (replaced && g_app.remote_control) {
        // The page's new token may be the same account's renewed one or
        // another account's: nothing here tells them apart. The game goes
        // on either way, but what the service grants an account (the
        // phone's command stream with its pairing, the public share) is not
        // carried over: the stream is closed and opened again with the new
        // token, whose first event says whether a phone is paired and a
        // share runs.
        g_app.remote_control->stop();
    }
    // A login opens a session of its own: nothing started before it (while
    // logged out, or under the account before) is applied in it.
    if (changed && g_app.auth_token.empty()) ++g_auth_session;
    set_auth_token_member(token);
    g_app.logged_in = !token.empty();
    if (changed) {
        g_app.linked_riot_id.clear();
        if (g_app.config) g_app.config->set_auth_token(token);
    }
    if (g_app.upload_queue) {
        // The page's token in place of a live one goes on with the same
        // login unless the tokens themselves name two accounts.
        if (replaced && !to_another_account)
            g_app.upload_queue->renew_auth_token(token);
        else
            g_app.upload_queue->set_auth_token(token);
    }
    hand_token_to_session_services(token);
    if (g_app.remote_control && !token.empty()) g_app.remote_control->start();
    reporter_ops_take_token(token);

    if (g_app.lcu && g_app.logged_in && !g_app.lcu->running.load()) {
        log("[Yonu] Login — ligando LCU polling.");
        g_app.lcu->start([](GameflowPhase phase, nlohmann::json const& doc) {
            if (g_match_road.on_gameflow_change) g_match_road.on_gameflow_change(phase, doc);
        });
    }
    if (changed) {
        log(std::string("[Yonu] auth token ") + (token.empty() ? "limpo (logout)" : "atualizado") + " via " + via);
        if (!token.empty() && g_app.lcu && g_app.lcu->phase.load() == GameflowPhase::ChampSelect &&
            g_match_road.wire_esports_reporter_match)
            g_match_road.wire_esports_reporter_match();
    }
}

void link_riot_id_if_new(std::string const& riot_id) {
    if (riot_id.empty() || g_app.auth_token.empty()) return;
    if (riot_id == g_app.linked_riot_id) return;
    g_app.linked_riot_id = riot_id;
    RiotIdParts const parts = split_riot_id(riot_id);
    if (parts.game_name.empty() || parts.tag_line.empty()) {
        log("[Yonu] Riot ID invalido para link: " + riot_id);
        return;
    }
    try_link_riot_account(parts.game_name, parts.tag_line);
}

void try_link_riot_account(std::string const& game_name, std::string const& tag_line) {
    std::string const token = g_app.auth_token;
    std::uint64_t const session = auth_session();
    start_shell_task([token, game_name, tag_line, session] { run_link_worker(token, game_name, tag_line, session); });
}

LinkOutcome interpret_link_reply(HttpResponse const& reply) {
    LinkOutcome out;
    if (!reply.ok) {
        out.kind = LinkOutcome::Kind::Failed;
        return out;
    }
    nlohmann::json doc;
    try {
        doc = yonu::platform::parse_json(reply.body);
    } catch (nlohmann::json::parse_error const&) {
        out.kind = LinkOutcome::Kind::Unreadable;
        return out;
    }
    auto flag = [&](char const* key) {
        auto it = doc.is_object() ? doc.find(key) : doc.end();
        return doc.is_object() && it != doc.end() && it->is_boolean() && it->get<bool>();
    };
    auto text = [&](char const* key) {
        auto it = doc.is_object() ? doc.find(key) : doc.end();
        return doc.is_object() && it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    out.switched = flag("switched");
    bool const linked = flag("linked");
    out.access_token = text("accessToken");
    out.refresh_token = text("refreshToken");
    out.kind = ((out.switched || linked) && !out.access_token.empty() && !out.refresh_token.empty())
                   ? LinkOutcome::Kind::Apply
                   : LinkOutcome::Kind::Nothing;
    return out;
}

namespace {

// A reply belongs to the login that sent its request: after a logout, a
// login or another token it is dropped (the next gameflow notice of the
// login in place links again, its token change having cleared the link).
bool still_the_login_of(std::string const& token, std::uint64_t session) {
    return session == auth_session() && g_app.logged_in.load() && g_app.auth_token == token;
}

}  // namespace

void run_link_worker(std::string const& token, std::string const& game_name, std::string const& tag_line,
                     std::uint64_t session) {
    if (token.empty()) return;
    HttpClient http;
    http.set_auth_token(token);
    std::string const body = nlohmann::json{{"gameName", game_name}, {"tagLine", tag_line}}.dump();
    HttpResponse const reply = http.post(platform::api_base() + "/auth/link-riot", body);
    LinkOutcome const outcome = interpret_link_reply(reply);
    switch (outcome.kind) {
        case LinkOutcome::Kind::Failed:
            log("[Yonu] Falha ao vincular Riot ID (HTTP " + std::to_string(reply.status) + "): " + reply.error);
            post_to_ui_thread([token, session] {
                if (still_the_login_of(token, session)) g_app.linked_riot_id.clear();
            });
            return;
        case LinkOutcome::Kind::Unreadable:
            platform::output_debug_string("[Yonu] /link-riot: resposta inesperada: " + reply.body + "\n");
            return;
        case LinkOutcome::Kind::Nothing:
            return;
        case LinkOutcome::Kind::Apply:
            break;
    }
    post_to_ui_thread([outcome, game_name, tag_line, token, session] {
        if (!still_the_login_of(token, session)) {
            log("[Yonu] Resposta do /link-riot descartada: a sessao que a pediu terminou.");
            return;
        }
        apply_auth_token(outcome.access_token, outcome.switched ? "auto-switch" : "auto-link");
        g_app.linked_riot_id = game_name + "#" + tag_line;
        send_account_switched(outcome.access_token, outcome.refresh_token, outcome.switched ? "switched" : "linked");
        log(outcome.switched ? "[Yonu] Auto-switch: conta Riot ativa atualizada via LCU."
                             : "[Yonu] Auto-link: nova conta Riot vinculada e ativada via LCU.");
    });
}

}  // namespace yonu
