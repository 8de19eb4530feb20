#include "league_client/champ_select_sessions.h"

namespace yonu::peers {

using json = nlohmann::json;

namespace {

json member(CsMember const& m, int team) {
    json j{{"cellId", m.cell},
           {"championId", m.champion},
           {"assignedPosition", m.position},
           {"team", team},
           {"spell1Id", 4},
           {"spell2Id", 14}};
    if (!m.game_name.empty()) {
        j["gameName"] = m.game_name;
        j["tagLine"] = m.tag_line;
    }
    return j;
}

}  // namespace

json champ_select_session(CsSession const& s) {
    json my = json::array();
    json their = json::array();
    int const my_side = s.local_cell <= 4 ? 1 : 2;
    for (auto const& m : s.my_team) my.push_back(member(m, my_side));
    for (auto const& m : s.their_team) their.push_back(member(m, 3 - my_side));
    json groups = json::array();
    for (auto const& g : s.actions) {
        json group = json::array();
        for (auto const& a : g)
            group.push_back({{"id", a.id},
                             {"actorCellId", a.actor},
                             {"type", a.type},
                             {"championId", a.champion},
                             {"completed", a.completed},
                             {"isInProgress", a.in_progress}});
        groups.push_back(group);
    }
    return json{{"localPlayerCellId", s.local_cell},
                {"gameId", s.game_id},
                {"queueId", s.queue_id},
                {"isSpectating", s.spectating},
                {"isCustomGame", false},
                {"myTeam", my},
                {"theirTeam", their},
                {"actions", groups},
                {"timer", {{"phase", "BAN_PICK"}, {"adjustedTimeLeftInPhase", 30000}, {"totalTimeInPhase", 30000}}}};
}

std::vector<json> draft_timeline(std::int64_t game_id, int queue_id) {
    CsSession s;
    s.local_cell = 2;
    s.game_id = game_id;
    s.queue_id = queue_id;
    s.my_team = {{0, 0, "TOP", "Topo", "BR1"}, {1, 0, "JUNGLE", "Mata Leao", "BR1"}, {2, 0, "MIDDLE", "Eu", "BR1"}};
    s.their_team = {{7, 0, "MIDDLE", "", ""}};
    std::vector<json> out;
    // Bans: the local player's in progress, then completed.
    s.actions = {{{1, 2, "ban", 64, false, true}, {2, 7, "ban", 0, false, false}}};
    out.push_back(champ_select_session(s));
    s.actions = {{{1, 2, "ban", 64, true, false}, {2, 7, "ban", 55, true, false}}};
    out.push_back(champ_select_session(s));
    // Picks: the local player hovers 157.
    s.actions.push_back({{3, 2, "pick", 157, false, true}});
    s.my_team[2].champion = 157;
    out.push_back(champ_select_session(s));
    // Locked; the enemy hovers 238.
    s.actions.back()[0].completed = true;
    s.actions.back()[0].in_progress = false;
    s.actions.push_back({{4, 7, "pick", 238, false, true}});
    s.their_team[0].champion = 238;
    out.push_back(champ_select_session(s));
    // The ally jungler locks 121; the enemy still hovers.
    s.my_team[1].champion = 121;
    s.actions.insert(s.actions.end() - 1, std::vector<CsAction>{{5, 1, "pick", 121, true, false}});
    out.push_back(champ_select_session(s));
    // The enemy locks 238.
    s.actions.back()[0].completed = true;
    s.actions.back()[0].in_progress = false;
    out.push_back(champ_select_session(s));
    return out;
}

json champ_select_script(std::vector<json> const& sessions) {
    json replies = json::array();
    for (auto const& s : sessions) replies.push_back({{"status", 200}, {"body", s}});
    return json{{"method", "GET"}, {"path", "/lol-champ-select/v1/session"}, {"replies", replies}};
}

}  // namespace yonu::peers
