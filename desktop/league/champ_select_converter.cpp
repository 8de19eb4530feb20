#include "desktop/league/champ_select_converter.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <map>

#include "desktop/util/json_numbers.h"
#include "desktop/util/strings.h"

namespace yonu {
namespace {

using json = nlohmann::json;

// Outside the action list a value of the wrong JSON type counts as absent:
// the client changes shapes between patches and a snapshot with a default
// field is better than none. An integer beyond the field's width counts as
// absent too: narrowed, 2^40 would become another cell or champion.
bool read_int(json const& obj, char const* key, int32_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return false;
    auto const v = json_int32(obj, key);
    if (!v) return false;
    out = *v;
    return true;
}

bool read_int64(json const& obj, char const* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return false;
    auto const v = json_int64(obj, key);
    if (!v) return false;
    out = *v;
    return true;
}

// A number of an action, read as the JSON library's defaulting read does
// (a boolean counts as 0 or 1, a fraction is cut off, another type throws
// its type error), except that a number no 32-bit integer holds (1e20,
// 2^40, -1e20) counts as absent instead of being narrowed: converting such
// a float is undefined and a wrapped integer names another cell.
int32_t action_int(json const& action, char const* key, int32_t fallback) {
    if (action.is_object()) {
        auto const it = action.find(key);
        if (it != action.end() && it->is_number()) {
            if (auto const v = json_int32(action, key)) return *v;
            if (!it->is_number_float()) return fallback;
            double const d = std::trunc(it->get<double>());
            if (!std::isfinite(d) || d < static_cast<double>(INT32_MIN) || d > static_cast<double>(INT32_MAX))
                return fallback;
            return static_cast<int32_t>(d);
        }
    }
    return action.value(key, fallback);
}

bool read_bool(json const& obj, char const* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

bool read_text(json const& obj, char const* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::string lane_of(std::string position) {
    for (char& c : position) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (position == "UTILITY") return "SUP";
    if (position == "JUNGLE") return "JNG";
    if (position == "BOTTOM") return "ADC";
    if (position == "MIDDLE") return "MID";
    return position;
}

ChampSelectPick pick_of(json const& member) {
    ChampSelectPick p;
    if (!member.is_object()) return p;
    read_int(member, "cellId", p.cellId);
    read_int(member, "championId", p.championId);
    read_int(member, "spell1Id", p.spell1Id);
    read_int(member, "spell2Id", p.spell2Id);
    std::string position;
    read_text(member, "assignedPosition", position);
    p.lane = lane_of(position);
    std::string game_name, tag_line;
    if (read_text(member, "gameName", game_name)) game_name = clean_riot_name(game_name);
    if (read_text(member, "tagLine", tag_line)) tag_line = clean_riot_name(tag_line);
    if (!game_name.empty()) {
        p.displayName = tag_line.empty() ? game_name : game_name + "#" + tag_line;
    }
    return p;
}

// Which side a cell sits on: the player lists' "team" when they place the
// cell, else the client's fixed layout (cells 0-4 blue, the rest red).
bool cell_is_blue(std::map<int32_t, bool> const& sides, int32_t cell) {
    auto it = sides.find(cell);
    if (it != sides.end()) return it->second;
    return cell >= 0 && cell <= 4;
}

std::string game_id_from(json const& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            return u >= 1 ? std::to_string(u) : std::string();
        }
        int64_t i = v.get<int64_t>();
        return i >= 1 ? std::to_string(i) : std::string();
    }
    if (v.is_string()) return v.get<std::string>();
    return {};
}

}  // namespace

ChampSelectDto convert_session(json const& session) {
    ChampSelectDto dto;
    if (!session.is_object()) return dto;

    static char const* const kTeamKeys[] = {"myTeam", "theirTeam"};

    std::map<int32_t, bool> sides;
    for (char const* key : kTeamKeys) {
        auto team = session.find(key);
        if (team == session.end() || !team->is_array()) continue;
        for (auto const& member : *team) {
            if (!member.is_object()) continue;
            int32_t cell = 0, side = 0;
            if (!read_int(member, "cellId", cell) || !read_int(member, "team", side)) continue;
            if (side == 1 || side == 2) sides[cell] = (side == 1);
        }
    }

    read_int(session, "localPlayerCellId", dto.localPlayerCellId);
    bool spectating = false;
    read_bool(session, "isSpectating", spectating);
    dto.spectator = spectating || dto.localPlayerCellId < 0;

    for (char const* key : kTeamKeys) {
        auto team = session.find(key);
        if (team == session.end() || !team->is_array()) continue;
        for (auto const& member : *team) {
            ChampSelectPick p = pick_of(member);
            if (p.cellId < 0 || p.cellId > 9) continue;
            (cell_is_blue(sides, p.cellId) ? dto.blue : dto.red).picks.push_back(std::move(p));
        }
    }
    auto by_cell = [](ChampSelectPick const& a, ChampSelectPick const& b) { return a.cellId < b.cellId; };
    std::sort(dto.blue.picks.begin(), dto.blue.picks.end(), by_cell);
    std::sort(dto.red.picks.begin(), dto.red.picks.end(), by_cell);

    if (dto.localPlayerCellId < 0) {
        dto.localSide = "red";
    } else {
        dto.localSide = cell_is_blue(sides, dto.localPlayerCellId) ? "blue" : "red";
    }

    auto actions = session.find("actions");
    if (actions != session.end() && actions->is_array()) {
        int32_t group_index = -1;
        for (auto const& group : *actions) {
            ++group_index;
            if (!group.is_array()) continue;
            for (auto const& action : group) {
                // The defaulting reads throw on a present value of the wrong
                // type: a broken action list yields no snapshot at all.
                std::string type = action.value("type", std::string());
                int32_t actor = action_int(action, "actorCellId", -1);
                int32_t id = action_int(action, "id", -1);
                int32_t champion = action_int(action, "championId", 0);
                bool completed = action.value("completed", false);

                if (type == "phase_transition") continue;
                bool blue = actor >= 0 && cell_is_blue(sides, actor);
                ChampSelectTeam& team = blue ? dto.blue : dto.red;
                if (type == "ban" && (champion > 0 || completed)) {
                    team.bans.push_back(ChampSelectBan{champion, completed, actor});
                }
                if (completed) continue;
                if (dto.currentActionId >= 0) continue;
                dto.currentActionType = type;
                dto.currentActorCell = actor;
                dto.currentActionId = id;
                dto.currentActionSide = blue ? "blue" : "red";
                dto.currentGroupIndex = group_index;
                for (auto& p : team.picks) {
                    if (p.cellId != actor) continue;
                    p.active = true;
                    if (type == "pick" && champion > 0) p.championId = champion;
                }
                team.acting = true;
            }
        }
    }

    read_int(session, "queueId", dto.queueId);
    read_bool(session, "isCustomGame", dto.isCustomGame);
    read_bool(session, "hasSimultaneousBans", dto.hasSimultaneousBans);
    read_bool(session, "hasSimultaneousPicks", dto.hasSimultaneousPicks);
    auto timer = session.find("timer");
    if (timer != session.end() && timer->is_object()) {
        read_text(*timer, "phase", dto.timerPhase);
        read_int64(*timer, "internalNowInEpochMs", dto.internalNowInEpochMs);
        read_int64(*timer, "adjustedTimeLeftInPhase", dto.adjustedTimeLeftInPhase);
        read_int64(*timer, "totalTimeInPhase", dto.totalTimeInPhase);
    }

    for (char const* key : {"gameId", "id"}) {
        auto it = session.find(key);
        if (it == session.end()) continue;
        std::string id = game_id_from(*it);
        if (!id.empty()) {
            dto.gameId = std::move(id);
            break;
        }
    }
    return dto;
}

namespace {

bool is_credential_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.find("password") != std::string::npos || name.find("jwt") != std::string::npos;
}

void remove_credentials_below(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end();) {
            if (is_credential_name(it.key())) {
                it = value.erase(it);
            } else {
                remove_credentials_below(*it);
                ++it;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) remove_credentials_below(element);
    }
}

}  // namespace

void remove_chat_credentials(nlohmann::json& session) {
    if (!session.is_object()) return;
    auto const chat = session.find("chatDetails");
    if (chat != session.end()) remove_credentials_below(*chat);
}

}  // namespace yonu
