// Player, role and lane lookups, building names and the small helpers that
// several detectors of the live-game analysis share.
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_match_state.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

// Only A-Z change: UTF-8 sequences compare byte for byte.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool starts_with(std::string const& s, char const* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

json const* find_player_by_riot_name(json const& players, std::string const& name) {
    return find_player_by_riot_name_on(players, name, std::string(), false);
}

json const* find_player_by_riot_name_on(json const& players, std::string const& name, std::string const& team,
                                        bool other_team) {
    if (name.empty()) return nullptr;
    if (players.is_array()) {
        std::string const target = lower_ascii(name);
        for (json const& p : players) {
            if (lower_ascii(str(p, "riotId")) == target || lower_ascii(str(p, "summonerName")) == target) return &p;
            std::string const game = str(p, "riotIdGameName");
            std::string const tag = str(p, "riotIdTagLine");
            if (!game.empty() && !tag.empty() && lower_ascii(game + "#" + tag) == target) return &p;
        }
        // A display name without its tag line: the game lets two players
        // share one ("丶" is common), so it names a player only when it is
        // unique, or when the team the event implies tells them apart.
        std::vector<json const*> same;
        for (json const& p : players) {
            std::string const game = str(p, "riotIdGameName");
            if (!game.empty() && lower_ascii(game) == target) same.push_back(&p);
        }
        if (same.size() == 1) return same.front();
        if (same.size() > 1) {
            json const* pick = nullptr;
            int picks = 0;
            if (!team.empty()) {
                for (json const* p : same) {
                    if ((str(*p, "team") == team) != other_team) {
                        pick = p;
                        ++picks;
                    }
                }
            }
            if (picks == 1) return pick;
            std::string const line = "[Coaching] find_player_by_riot_name AMBIGUOUS name='" + name +
                                     "' players=" + std::to_string(same.size());
            dbg_log(line.c_str());
            return nullptr;
        }
    }
    std::string const line =
        "[Coaching] find_player_by_riot_name MISS name='" + name + "' " + dump_player_candidates(players);
    dbg_log(line.c_str());
    return nullptr;
}

std::string dump_player_candidates(json const& players) {
    std::string out = "candidates=[";
    std::size_t count = 0;
    if (players.is_array()) {
        for (json const& p : players) {
            if (count == 4) {
                out += "...";
                break;
            }
            out += "{rid='" + str(p, "riotId") + "' sn='" + str(p, "summonerName") + "' g#t='" +
                   str(p, "riotIdGameName") + "#" + str(p, "riotIdTagLine") + "'} ";
            ++count;
        }
    }
    return out + "]";
}

json const* find_player_by_champ(json const& players, std::string const& champ) {
    if (champ.empty() || !players.is_array()) return nullptr;
    for (json const& p : players)
        if (str(p, "championName") == champ) return &p;
    return nullptr;
}

bool is_jungler_player(json const& player) {
    if (str(player, "position") == "JUNGLE") return true;
    if (!player.is_object() || !player.contains("summonerSpells")) return false;
    json const& spells = player["summonerSpells"];
    if (!spells.is_object()) return false;
    for (char const* key : {"summonerSpellOne", "summonerSpellTwo"}) {
        auto it = spells.find(key);
        if (it == spells.end() || !it->is_object()) continue;
        auto dn = it->find("displayName");
        if (dn != it->end() && dn->is_string() && dn->get<std::string>() == "Smite") return true;
        // The display name is in the client's language ("Golpear" on a
        // Portuguese client); the raw name is the same everywhere and names
        // every upgraded Smite too.
        auto raw = it->find("rawDisplayName");
        if (raw != it->end() && raw->is_string() &&
            raw->get_ref<std::string const&>().find("SummonerSmite") != std::string::npos)
            return true;
    }
    return false;
}

json const* find_lane_opponent(json const& players, std::string const& team, std::string const& role) {
    if (team.empty() || !is_lane_role(role) || !players.is_array()) return nullptr;
    for (json const& p : players) {
        std::string const t = str(p, "team");
        if (t.empty() || t == team) continue;
        if (lcu_position_to_role(str(p, "position")) == role) return &p;
    }
    return nullptr;
}

std::string lcu_position_to_role(std::string const& position) {
    if (position == "MIDDLE") return "MID";
    if (position == "BOTTOM") return "ADC";
    if (position == "UTILITY") return "SUPPORT";
    return position;
}

bool is_lane_role(std::string const& role) {
    for (char const* r : {"TOP", "JUNGLE", "MID", "ADC", "SUPPORT", "MIDDLE", "BOTTOM", "UTILITY"})
        if (role == r) return true;
    return false;
}

std::string player_role(json const& player) {
    std::string role = lcu_position_to_role(str(player, "position"));
    if (!is_lane_role(role)) role.clear();
    return role;
}

std::string player_key(json const& player) {
    std::string name = str(player, "riotId");
    if (name.empty()) name = str(player, "summonerName");
    return str(player, "team") + "/" + str(player, "championName") + "/" + name;
}

json const* find_player_by_key(json const& players, std::string const& key) {
    if (key.empty() || !players.is_array()) return nullptr;
    for (json const& p : players)
        if (player_key(p) == key) return &p;
    return nullptr;
}

bool is_likely_champion_name(std::string const& name) {
    if (name.empty()) return false;
    if (starts_with(name, "Ward") || starts_with(name, "Tropa ") || starts_with(name, "Sentinela") ||
        starts_with(name, "Olho de"))
        return false;
    return name.find("Minion") == std::string::npos;
}

bool has_combat_resources(json const& active_player) {
    json const& stats = sub(active_player, "championStats");
    double const max_hp = num(stats, "maxHealth");
    double const hp = num(stats, "currentHealth");
    if (!(max_hp > 0 && hp > 0 && hp / max_hp >= 0.5)) return false;
    std::string type = str(active_player, "resourceType");
    if (!active_player.is_object() || !active_player.contains("resourceType")) type = str(stats, "resourceType");
    if (type != "MANA") return true;
    double const rmax = num(stats, "resourceMax");
    double const rval = num(stats, "resourceValue");
    return !(rmax > 0 && rval / rmax < 0.5);
}

namespace {

// The lane from "_L<digit>" and the number from "_P<digit>", searched from
// `from`: the form of the names that spell the team as a word or as a
// three-digit id. The number is read only when the lane tag exists.
int32_t lane_from_tags(std::string const& name, std::size_t from, int32_t* number) {
    auto const l = name.find("_L", from);
    if (l == std::string::npos || l + 2 >= name.size()) return -1;
    int32_t lane = -1;
    switch (name[l + 2]) {
        case '0':
            lane = kLaneBot;
            break;
        case '1':
            lane = kLaneMid;
            break;
        case '2':
            lane = kLaneTop;
            break;
        default:
            break;
    }
    auto const p = name.find("_P", from);
    if (number && p != std::string::npos && p + 2 < name.size()) {
        switch (name[p + 2]) {
            case '1':
                *number = 3;
                break;
            case '2':
                *number = 4;
                break;
            case '3':
                *number = 5;
                break;
            case '4':
                *number = 1;
                break;
            case '5':
                *number = 2;
                break;
            default:
                break;
        }
    }
    return lane;
}

}  // namespace

int32_t lane_index_from_building(std::string const& name, std::string const& team, bool& enemy, int32_t* number) {
    enemy = false;
    if (number) *number = 0;
    if (name.size() < 2) return -1;

    if (name.size() > 7) {
        std::string building_team;
        if (name.find("_TOrder_") != std::string::npos)
            building_team = "ORDER";
        else if (name.find("_TChaos_") != std::string::npos)
            building_team = "CHAOS";
        if (!building_team.empty()) {
            enemy = !team.empty() && team != building_team;
            return lane_from_tags(name, 0, number);
        }
    }

    auto const t = name.find("_T");
    if (t == std::string::npos || t + 2 >= name.size()) return -1;
    char const digit = name[t + 2];
    std::string building_team;
    if (digit == '1')
        building_team = "ORDER";
    else if (digit == '2')
        building_team = "CHAOS";
    else
        return -1;
    enemy = !team.empty() && team != building_team;
    // Newer names give the team as a three-digit id ("Turret_T200_L1_P3_<n>",
    // "Barracks_T200_L1") and number their lanes from the bottom, like the
    // names with a team word; the lane letters below would misread them.
    if (name.compare(t + 3, 3, "00_") == 0) return lane_from_tags(name, t + 5, number);
    auto const u = name.find('_', t + 3);
    if (u == std::string::npos || u + 1 >= name.size()) return -1;
    char const letter = name[u + 1];
    // The lane letters name the map's lanes, the same for both teams: L the
    // top lane, C the middle, R the bottom.
    int32_t lane = -1;
    if (letter == 'C')
        lane = kLaneMid;
    else if (letter == 'L')
        lane = kLaneTop;
    else if (letter == 'R')
        lane = kLaneBot;
    else
        return -1;
    auto const n = name.find('_', u + 2);
    if (number && n != std::string::npos) {
        // Leading digits only, saturated: a hostile name never overflows.
        int64_t v = 0;
        std::size_t i = n + 1;
        bool negative = false;
        while (i < name.size() && (name[i] == ' ' || name[i] == '\t')) ++i;
        if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
        while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
            if (v < 10'000'000'000LL) v = v * 10 + (name[i] - '0');
            ++i;
        }
        *number = clamp_i32(negative ? -v : v);
    }
    return lane;
}

// ---- Members shared by several detectors ----------------------------------------

json const* CoachingService::find_self(json const& players) const {
    if (!players.is_array()) return nullptr;
    // By name first, as the local player was resolved: the champion can be
    // played by an enemy too.
    if (!self_active_name.empty() || !self_active_riot_id.empty()) {
        for (json const& p : players) {
            std::string const sn = str(p, "summonerName");
            std::string const rid = str(p, "riotId");
            if ((!sn.empty() && sn == self_active_name) || (!rid.empty() && rid == self_active_riot_id)) return &p;
        }
    }
    if (self_champ.empty()) return nullptr;
    if (!self_team.empty()) {
        for (json const& p : players)
            if (str(p, "championName") == self_champ && str(p, "team") == self_team) return &p;
    }
    return find_player_by_champ(players, self_champ);
}

bool CoachingService::is_enemy_jungler(std::string const& key, std::string const& champ) const {
    // By who he is once known; the champion alone only until then.
    if (!enemy_jungler_key.empty()) return key == enemy_jungler_key;
    return !champ.empty() && champ == enemy_jungler_champ;
}

json const* CoachingService::find_champ_on_side(json const& players, std::string const& champ, bool ally) const {
    if (champ.empty() || !players.is_array()) return nullptr;
    if (!self_team.empty()) {
        for (json const& p : players) {
            if (str(p, "championName") != champ) continue;
            std::string const team = str(p, "team");
            if (ally ? team == self_team : (!team.empty() && team != self_team)) return &p;
        }
    }
    return find_player_by_champ(players, champ);
}

std::string CoachingService::canonical_player_hash(json const& player) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << i32(player, "level") << "|";
    json const& items = list(player, "items");
    for (json const& item : items) os << i32(item, "itemID") << ",";
    json const& scores = sub(player, "scores");
    os << "|" << i32(scores, "kills") << "/" << i32(scores, "deaths") << "/" << i32(scores, "assists") << "|"
       << i32(scores, "creepScore") << "|" << num(scores, "wardScore") << "|" << (flag(player, "isDead") ? "1" : "0");
    return os.str();
}

std::string CoachingService::effective_pre_game_tier() const {
    std::lock_guard<std::mutex> lock(identity_mutex);
    for (char const* queue : {"RANKED_SOLO_5x5", "RANKED_FLEX_SR"}) {
        auto it = pre_game_lp.find(queue);
        if (it != pre_game_lp.end() && it->second.valid && !it->second.tier.empty()) return it->second.tier;
    }
    return {};
}

int CoachingService::tier_bucket() const {
    std::string const tier = effective_pre_game_tier();
    if (tier == "IRON" || tier == "BRONZE") return 0;
    if (tier == "SILVER" || tier == "GOLD") return 1;
    if (tier == "PLATINUM" || tier == "EMERALD") return 2;
    if (tier == "DIAMOND" || tier == "MASTER" || tier == "GRANDMASTER" || tier == "CHALLENGER") return 3;
    return -1;
}

}  // namespace yonu
