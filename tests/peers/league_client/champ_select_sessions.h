#pragma once
// Champ-select sessions as the League client serves them, for scripting the
// fake League client: both teams, the action groups (bans and picks that
// hover, then lock), the local player's cell and the game. A timeline is a
// list of such sessions, one per poll (the fake client's scripted replies).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu::peers {

struct CsMember {
    int cell = 0;
    int champion = 0;       // locked or hovered (the action says which)
    std::string position;   // "JUNGLE", "UTILITY", ... ("" in blind pick)
    std::string game_name;  // "" hides the name
    std::string tag_line;
};

struct CsAction {
    int id = 0;
    int actor = 0;
    std::string type = "pick";  // "ban", "pick", "phase_transition"
    int champion = 0;
    bool completed = false;
    bool in_progress = false;
};

struct CsSession {
    int local_cell = 0;
    std::int64_t game_id = 0;
    int queue_id = 420;
    bool spectating = false;
    std::vector<CsMember> my_team;
    std::vector<CsMember> their_team;
    // Groups of actions, in the client's order.
    std::vector<std::vector<CsAction>> actions;
};

nlohmann::json champ_select_session(CsSession const& s);

// A ranked draft seen from blue cell 2: both teams ban (the local player
// bans 64), the local player hovers then locks 157 while the enemy in cell 7
// hovers 238, an ally jungler locks 64... Each step is one session.
std::vector<nlohmann::json> draft_timeline(std::int64_t game_id, int queue_id);

// The fake client's script body for GET /lol-champ-select/v1/session: one
// reply per session, the last one repeating.
nlohmann::json champ_select_script(std::vector<nlohmann::json> const& sessions);

}  // namespace yonu::peers
