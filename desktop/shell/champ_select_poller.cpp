#include "desktop/shell/champ_select_poller.h"

#include <mutex>
#include <utility>

#include "desktop/coaching/coaching_service.h"
#include "desktop/core/config_manager.h"
#include "desktop/core/http_client.h"
#include "desktop/league/lcu_service.h"
#include "desktop/reporting/esports_reporter.h"
#include "desktop/reporting/remote_control_service.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/auth.h"
#include "desktop/shell/coach_bookmark.h"
#include "desktop/shell/gameflow_handler.h"
#include "desktop/shell/match_effects.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/room_window.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kWaitStep{100};
constexpr int kWaitSteps = 10;
constexpr milliseconds kSpectatorSleep{1000};

void log(std::string const& line) { dbg_log(line.c_str()); }

std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::Clock>& poller_clock() {
    static std::shared_ptr<platform::Clock> c = platform::real_clock();
    return c;
}

// The Riot ID as the League client reports it during champ select (UI thread).
void update_riot_id(std::string const& name) {
    if (name == g_app.riot_id) return;
    set_riot_id_member(name);
    RiotIdParts const parts = split_riot_id(name);
    bool const whole = !parts.game_name.empty() && !parts.tag_line.empty();
    if (whole && g_app.esports_reporter) g_app.esports_reporter->set_reporter_riot_id(parts.game_name, parts.tag_line);
    if (g_app.coaching) {
        g_app.coaching->set_session_id(name);
        if (whole) g_app.coaching->set_self_riot_id(parts.game_name, parts.tag_line);
    }
    log("[Yonu] Summoner atualizado mid-session: " + name);
}

// Champ-select coaching, once per champ select (UI thread).
void start_champ_select_coaching() {
    auto const coaching = g_app.coaching;
    if (!g_app.logged_in.load()) return;
    if (!coaching || (g_app.config && !g_app.config->coach.enabled)) return;
    if (!g_app.auth_token.empty()) coaching->set_auth_token(g_app.auth_token);
    if (!g_app.riot_id.empty()) coaching->set_session_id(g_app.riot_id);
    if (g_app.config) coaching->set_categories(g_app.config->coach.categories);
    coaching->start_champ_select();
    coaching->dispatch_trigger(json{{"kind", "MATCH_ACCEPTED"}});
}

// The own ban's report (UI thread): a worker with a copy of the token.
void report_own_ban(int champion_id, std::int64_t game_id, int queue_id) {
    std::string const token = g_app.auth_token;
    if (token.empty()) return;
    start_shell_task([token, champion_id, game_id, queue_id] { send_own_ban(token, champion_id, game_id, queue_id); });
}

json champion_ids(std::vector<ChampSelectPick> const& picks) {
    json ids = json::array();
    for (auto const& p : picks)
        if (p.championId > 0) ids.push_back(p.championId);
    return ids;
}

void poller_loop(std::shared_ptr<platform::Clock> const& clock) {
    // The stop joins this thread on the UI thread: a League client that
    // hangs in a request must not hold it for the request's time-outs.
    HttpClient::ThreadStopScope const stop_scope([] { return !g_app.champ_select_polling.load(); });
    int counter = 0;
    std::string last_error;
    while (g_app.champ_select_polling) {
        bool spectating = false;
        try {
            spectating = champ_select_tick(counter);
        } catch (json::exception const& e) {
            // A value of an unexpected type in the session: this tick is
            // skipped, the next one reads the session again.
            std::string const what = e.what();
            if (what != last_error) log("[Yonu] Champ select: sessao com valor inesperado, tick ignorado: " + what);
            last_error = what;
        }
        if (spectating) {
            clock->sleep_for(kSpectatorSleep);
            continue;
        }
        for (int i = 0; i < kWaitSteps && g_app.champ_select_polling; ++i) clock->sleep_for(kWaitStep);
    }
}

}  // namespace

std::shared_ptr<platform::Clock> set_champ_select_poller_clock(std::shared_ptr<platform::Clock> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex());
    return std::exchange(poller_clock(), clock ? std::move(clock) : platform::real_clock());
}

void start_champ_select_polling() {
    if (g_app.champ_select_polling) return;
    g_app.champ_select_polling = true;
    std::shared_ptr<platform::Clock> clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex());
        clock = poller_clock();
    }
    g_app.champ_select_thread = std::thread([clock] { poller_loop(clock); });
}

void stop_champ_select_polling() {
    g_app.champ_select_polling = false;
    // The latches are cleared once the poller has ended: a tick still in
    // flight would otherwise see them clear and report the own ban again.
    if (g_app.champ_select_thread.joinable()) g_app.champ_select_thread.join();
    g_app.spectator_noticed = false;
    g_app.coach_start_pending = false;
    g_app.compact_window_pending = false;
    g_app.own_ban_reported = false;
}

bool champ_select_tick(int& counter) {
    auto const lcu = g_app.lcu;
    if (!lcu || !lcu->connected.load()) return false;
    if (counter % 10 == 0) {
        post_to_ui_thread([] {
            if (g_match_road.wire_esports_reporter_match) g_match_road.wire_esports_reporter_match();
            if (g_app.last_phase.load() == GameflowPhase::Lobby) maybe_open_sala_window();
        });
    }
    ++counter;
    std::string name = lcu->summoner_name();
    if (!name.empty()) post_to_ui_thread([name = std::move(name)] { update_riot_id(name); });

    json session = lcu->get_champ_select_session();
    // The team chat room's password and token stay on this machine.
    remove_chat_credentials(session);
    if (!session.is_object() || !session.contains("actions")) return false;
    if (auto const remote = g_app.remote_control) remote->on_champ_select_tick(session);
    ChampSelectDto const current = convert_session(session);
    if (!current.spectator && !g_app.own_ban_reported) registrar_meu_ban(session, current.queueId);
    if (auto const esports = g_app.esports_reporter; esports && esports->has_match_id())
        esports->on_session_update(g_app.last_champ_select, current);

    if (current.spectator) {
        if (!g_app.spectator_noticed.exchange(true)) {
            log("[Yonu] Champ select como ESPECTADOR — janelinha e coach desligados (o reporter do HUD segue)");
            g_app.compact_window_pending = false;
            g_app.coach_start_pending = false;
            post_to_ui_thread([] {
                match_effects().hide_compact_window();
                if (g_app.coaching) g_app.coaching->stop();
                if (g_match_road.wire_esports_reporter_match) g_match_road.wire_esports_reporter_match();
            });
        }
        g_app.last_champ_select = current;
        return true;
    }

    if (g_app.compact_window_pending.exchange(false)) {
        post_to_ui_thread([] {
            match_effects().show_compact_window(platform::web_origin() + "/champ-select/compact?source=desktop");
        });
    }
    if (g_app.coach_start_pending.exchange(false)) {
        // Started only in the session that asked for it.
        post_to_ui_thread([session = auth_session()] {
            if (session == auth_session()) start_champ_select_coaching();
        });
    }
    if (auto const coaching = g_app.coaching) {
        bool const red = current.localSide == "red";
        ChampSelectDto const& previous = g_app.last_champ_select;
        for (auto const& t : pick_triggers(previous.blue.picks, current.blue.picks, !red, current))
            coaching->dispatch_trigger(t);
        for (auto const& t : pick_triggers(previous.red.picks, current.red.picks, red, current))
            coaching->dispatch_trigger(t);
    }
    g_app.last_champ_select = current;
    post_to_ui_thread([state = session.dump()] { match_effects().send_compact("champSelectState", state); });
    return false;
}

std::vector<json> pick_triggers(std::vector<ChampSelectPick> const& previous,
                                std::vector<ChampSelectPick> const& current, bool own_side,
                                ChampSelectDto const& snapshot) {
    std::vector<json> out;
    bool const red = snapshot.localSide == "red";
    auto const& ally_picks = red ? snapshot.red.picks : snapshot.blue.picks;
    auto const& enemy_picks = red ? snapshot.blue.picks : snapshot.red.picks;
    int self_id = 0;
    for (auto const& p : ally_picks)
        if (p.cellId == snapshot.localPlayerCellId && p.championId > 0) self_id = p.championId;

    for (auto const& pick : current) {
        if (pick.championId <= 0 || pick.active) continue;
        bool announced = false;
        for (auto const& before : previous)
            if (before.cellId == pick.cellId && before.championId > 0 && !before.active) announced = true;
        if (announced) continue;
        std::string const by_team =
            own_side ? (pick.cellId == snapshot.localPlayerCellId ? "SELF" : "ALLY") : std::string("ENEMY");
        json trigger{{"kind", "CHAMP_SELECT_PICK"},
                     {"champId", pick.championId},
                     {"byTeam", by_team},
                     {"allyIds", champion_ids(ally_picks)},
                     {"enemyIds", champion_ids(enemy_picks)}};
        if (self_id > 0) trigger["selfId"] = self_id;
        out.push_back(std::move(trigger));
        if (by_team == "ALLY" && !pick.lane.empty() && !pick.displayName.empty() && pick.displayName != "???" &&
            pick.displayName.find('#') != std::string::npos) {
            out.push_back(json{{"kind", "CHAMP_SELECT_ALLY_PROFILE"},
                               {"champId", pick.championId},
                               {"role", coaching_role(pick.lane)},
                               {"riotId", pick.displayName}});
        }
    }
    return out;
}

void registrar_meu_ban(json const& session, int queue_id) {
    int const local_cell = json_int32_or(session, "localPlayerCellId", -1);
    if (local_cell < 0) return;
    int banned = 0;
    json const& actions = session["actions"];
    if (actions.is_array()) {
        for (auto const& group : actions) {
            if (!group.is_array()) continue;
            for (auto const& action : group) {
                if (!action.is_object()) continue;
                if (action.value("type", std::string()) != "ban") continue;
                if (json_int32_or(action, "actorCellId", -1) != local_cell || !action.value("completed", false))
                    continue;
                int const champion = json_int32_or(action, "championId", 0);
                if (champion > 0) banned = champion;
            }
        }
    }
    if (banned <= 0) return;
    std::int64_t const game_id = json_int64_or(session, "gameId", 0);
    if (game_id <= 0) return;
    g_app.own_ban_reported = true;
    post_to_ui_thread([banned, game_id, queue_id] { report_own_ban(banned, game_id, queue_id); });
}

void send_own_ban(std::string const& token, int champion_id, std::int64_t game_id, int queue_id) {
    std::string const head =
        "[Yonu] meu ban " + std::to_string(champion_id) + " (jogo " + std::to_string(game_id) + "): ";
    std::string const api = platform::api_base();
    if (!api_base_takes_bearer(api)) {
        log(head + "nao enviado (API sem https)");
        return;
    }
    HttpClient http;
    http.set_auth_token(token);
    std::string const body = json{{"championId", champion_id}, {"gameId", game_id}, {"queueId", queue_id}}.dump();
    HttpResponse const reply = http.post(api + "/champ-select/meu-ban", body);
    log(head + (reply.ok ? std::string("registrado") : "falhou HTTP " + std::to_string(reply.status)));
}

}  // namespace yonu
