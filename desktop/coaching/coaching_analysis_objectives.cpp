// Map objectives, structures, the game-state summary that objective and
// fight triggers carry, and the effective gold that compares two players.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

std::set<std::string> const& split_pusher_champions() {
    static std::set<std::string> const names = {
        "Jax",    "Fiora",   "Camille",     "Tryndamere", "Nasus",       "Yorick",       "Trundle",
        "Illaoi", "Irelia",  "Gwen",        "Aatrox",     "Riven",       "Yone",         "Kayle",
        "Singed", "Sion",    "TahmKench",   "Tahm Kench", "TwistedFate", "Twisted Fate", "Kassadin",
        "Vayne",  "Warwick", "Mordekaiser", "Darius",     "Volibear",    "Garen"};
    return names;
}

RespawnRow const& row_of(std::string const& name) {
    for (RespawnRow const& r : kRespawns)
        if (name == r.name) return r;
    return kRespawns[0];
}

int lane_of_role(std::string const& role) {
    if (role == "TOP") return kLaneTop;
    if (role == "MID") return kLaneMid;
    if (role == "ADC" || role == "SUPPORT") return kLaneBot;
    return -1;
}

}  // namespace

json CoachingService::build_game_state(json const& players, json const& active_player, double t) const {
    json state = json::object();
    state["gameTimeSec"] = t;
    int32_t allies_alive = 0;
    int32_t enemies_alive = 0;
    bool jungler_dead = false;
    json split = json::array();
    std::set<std::string> split_seen;
    if (players.is_array()) {
        for (json const& p : players) {
            std::string const team = str(p, "team");
            if (team.empty()) continue;
            bool const dead = flag(p, "isDead");
            std::string const champ = str(p, "championName");
            if (team == self_team) {
                if (dead) continue;
                ++allies_alive;
                std::string const role = player_role(p);
                // Split pushing needs the side lanes of the main map.
                bool const pusher = main_map && (role == "TOP" || (split_pusher_champions().count(champ) != 0 &&
                                                                   role != "JUNGLE" && role != "SUPPORT"));
                if (pusher && split_seen.insert(champ).second) split.push_back(champ);
            } else if (!dead) {
                ++enemies_alive;
            } else if (is_enemy_jungler(player_key(p), champ)) {
                jungler_dead = true;
            }
        }
    }
    state["alliesAlive"] = allies_alive;
    state["enemiesAlive"] = enemies_alive;
    state["enemyJunglerDead"] = jungler_dead;
    state["splitPushers"] = split;

    char const* chosen = nullptr;
    double chosen_eta = 0.0;
    // The objectives and their timers are the main map's.
    for (char const* name : {"BARON", "ELDER", "DRAGON", "HERALD", "VOIDGRUBS"}) {
        if (!main_map) break;
        std::string const n = name;
        if (n == "ELDER" && dragon_soul_time == 0) continue;
        if (n == "DRAGON" && dragon_soul_time > 0) continue;
        RespawnRow const& row = row_of(n);
        double spawn = row.first_spawn;
        auto it = objective_timers.find(n);
        if (it != objective_timers.end()) {
            if (it->second.killed && row.respawn <= 0) continue;
            if (it->second.next_spawn > 0) spawn = it->second.next_spawn;
        }
        if (n == "ELDER" && spawn == 2100) spawn = dragon_soul_time + 300;
        double const eta = spawn - t;
        if (eta <= 0) {
            chosen = name;
            chosen_eta = 0.0;
            break;
        }
        if (eta <= 180 && (!chosen || eta < chosen_eta)) {
            chosen = name;
            chosen_eta = eta;
        }
    }
    if (chosen) {
        std::string const n = chosen;
        state["nextObjective"] = {
            {"objective", n}, {"etaSec", chosen_eta}, {"side", (n == "DRAGON" || n == "ELDER") ? "BOT" : "TOP"}};
    }

    json pressure = json::array();
    static char const* const kLaneNames[3] = {"TOP", "MID", "BOT"};
    for (int lane = 0; lane < 3; ++lane)
        if (lane_pressure_until[lane] > t) pressure.push_back(kLaneNames[lane]);
    state["pressureLanes"] = pressure;
    state["enemyTurretsStanding"] = {{"TOP", enemy_turrets_standing[kLaneTop]},
                                     {"MID", enemy_turrets_standing[kLaneMid]},
                                     {"BOT", enemy_turrets_standing[kLaneBot]}};
    int const lane = lane_of_role(lcu_position_to_role(self_role));
    state["plateWindow"] = main_map && lane >= 0 && t < 840 && enemy_turrets_standing[lane] > 2;

    json const& stats = sub(active_player, "championStats");
    double const max_hp = num(stats, "maxHealth");
    if (max_hp > 0) {
        double pct = num(stats, "currentHealth") / max_hp;
        if (pct < 0) pct = 0;
        if (pct > 1) pct = 1;
        state["selfHpPct"] = pct;
    }
    if (json const* gold = field(active_player, "currentGold")) state["currentGold"] = as_num(*gold);
    state["teamfight"] = last_teamfight_time >= 0 && (t - last_teamfight_time) < 8;
    return state;
}

int32_t item_full_cost(int32_t item_id) {
    // What each item costs in the shop, components included (recent patches).
    // The game's "price" of a held item is only its own combine cost: a
    // finished item would otherwise be worth less than the components it
    // replaced. Trinkets and unknown items are absent (0).
    static std::map<int32_t, int32_t> const costs = {
        // Starters, consumables and support items.
        {1054, 450},
        {1055, 450},
        {1056, 400},
        {1082, 350},
        {1083, 450},
        {1101, 450},
        {1102, 450},
        {1103, 450},
        {2003, 50},
        {2031, 150},
        {2055, 75},
        {3850, 400},
        {3854, 400},
        {3858, 400},
        {3862, 400},
        {3877, 400},
        // Basic items and components.
        {1001, 300},
        {1004, 200},
        {1006, 300},
        {1011, 900},
        {1018, 600},
        {1026, 850},
        {1027, 350},
        {1028, 400},
        {1029, 300},
        {1031, 800},
        {1033, 450},
        {1036, 350},
        {1037, 875},
        {1038, 1300},
        {1042, 300},
        {1043, 700},
        {1052, 435},
        {1053, 900},
        {1057, 900},
        {1058, 1250},
        {3024, 900},
        {3035, 1450},
        {3044, 1100},
        {3051, 1100},
        {3057, 700},
        {3066, 800},
        {3067, 800},
        {3070, 400},
        {3076, 800},
        {3077, 1200},
        {3082, 1000},
        {3086, 1050},
        {3105, 1400},
        {3108, 900},
        {3113, 900},
        {3114, 800},
        {3123, 800},
        {3133, 1100},
        {3134, 1100},
        {3140, 1300},
        {3145, 1100},
        {3155, 1300},
        {3211, 1250},
        {3801, 800},
        {3802, 1200},
        {3916, 800},
        {4642, 900},
        {6029, 1100},
        {6660, 1000},
        {6677, 800},
        // Boots.
        {3006, 1100},
        {3009, 1000},
        {3020, 1100},
        {3047, 1100},
        {3111, 1250},
        {3117, 1000},
        {3158, 900},
        // Finished items.
        {3001, 2650},
        {3003, 2900},
        {3011, 2300},
        {3026, 3200},
        {3030, 3000},
        {3031, 3400},
        {3033, 3000},
        {3036, 3000},
        {3040, 2900},
        {3041, 1500},
        {3042, 2900},
        {3046, 2650},
        {3050, 2200},
        {3053, 3100},
        {3065, 2900},
        {3068, 2700},
        {3071, 3100},
        {3072, 3400},
        {3074, 3300},
        {3075, 2450},
        {3078, 3333},
        {3083, 3100},
        {3087, 2600},
        {3089, 3600},
        {3091, 2800},
        {3094, 2600},
        {3100, 3100},
        {3102, 3000},
        {3107, 2300},
        {3109, 2300},
        {3110, 2500},
        {3115, 3000},
        {3116, 2600},
        {3119, 2400},
        {3124, 3000},
        {3135, 2800},
        {3136, 1300},
        {3142, 2800},
        {3143, 2700},
        {3146, 3300},
        {3147, 1300},
        {3151, 3000},
        {3152, 2600},
        {3153, 3200},
        {3156, 2900},
        {3157, 3250},
        {3161, 3100},
        {3165, 2300},
        {3190, 2200},
        {3193, 3200},
        {3222, 2300},
        {3285, 2900},
        {3504, 2300},
        {3508, 2900},
        {3742, 2900},
        {3748, 3300},
        {3812, 3300},
        {3814, 2900},
        {4005, 2250},
        {4628, 2700},
        {4629, 3000},
        {4633, 3100},
        {4636, 2800},
        {4637, 2900},
        {4644, 2800},
        {4645, 3200},
        {6035, 3000},
        {6333, 3300},
        {6609, 2800},
        {6610, 3100},
        {6617, 2200},
        {6620, 2200},
        {6630, 3300},
        {6631, 3300},
        {6632, 3300},
        {6653, 3000},
        {6655, 2900},
        {6656, 2800},
        {6657, 2600},
        {6664, 2800},
        {6671, 3000},
        {6672, 3100},
        {6673, 3000},
        {6675, 2650},
        {6676, 3000},
        {6691, 3100},
        {6692, 2800},
        {6694, 3200},
        {6695, 2500},
        {6701, 2700},
        {8001, 2500},
        {8020, 2650},
    };
    auto it = costs.find(item_id);
    return it == costs.end() ? 0 : it->second;
}

int32_t CoachingService::estimate_effective_gold(json const& player, double t, ItemCatalogue const* catalogue) {
    // 64-bit sums, clamped: hostile prices or scores cannot overflow. Each
    // item counts at its full cost; the price as sent only counts where it is
    // more (an item nothing here knows, or a patch that raised a price).
    int64_t total = 0;
    for (json const& item : list(player, "items")) {
        int32_t const id = i32(item, "itemID");
        int32_t cost = catalogue ? catalogue->cost_of(id) : -1;
        if (cost < 0) cost = item_full_cost(id);
        // Potions and wards come stacked in one slot.
        int64_t const count = std::clamp<int32_t>(i32(item, "count", 1), 1, 9999);
        total += count * std::max(cost, i32(item, "price"));
    }
    json const& scores = sub(player, "scores");
    total += 22LL * i32(scores, "creepScore") + 300LL * i32(scores, "kills") + 150LL * i32(scores, "assists") -
             100LL * i32(scores, "deaths");
    total += clamp_i32(t * 1.6);
    return clamp_i32(total);
}

void CoachingService::detect_objective_killed(json const& events, json const& players, json const& active_player,
                                              bool emit) {
    if (!events.is_array()) return;
    for (json const& event : events) {
        int32_t const id = i32(event, "EventID", -1);
        if (id < 0 || !objective_event_ids.insert(id).second) continue;
        std::string const name = str(event, "EventName");
        if (name == "TurretKilled" || name == "InhibKilled") {
            handle_structure_event(event);
            continue;
        }
        std::string objective;
        if (name == "DragonKill")
            objective = str(event, "DragonType") == "Elder" ? "ELDER" : "DRAGON";
        else if (name == "BaronKill")
            objective = "BARON";
        else if (name == "HeraldKill")
            objective = "HERALD";
        else if (name == "HordeKill")
            objective = "VOIDGRUBS";
        else
            continue;
        RespawnRow const& row = row_of(objective);
        double const event_time = num(event, "EventTime");
        ObjectiveTimer& timer = objective_timers[objective];
        timer.killed = true;
        if (row.respawn > 0) {
            timer.next_spawn = event_time + row.respawn;
            timer.warned_leads.clear();
        }
        bool const stolen = field(event, "Stolen") && str(event, "Stolen") == "True";
        std::string const killer = str(event, "KillerName");
        std::string killer_team;
        std::string killer_champ;
        if (!killer.empty()) {
            if (json const* k = find_player_by_riot_name(players, killer)) {
                killer_team = str(*k, "team");
                killer_champ = str(*k, "championName");
            }
        }
        int32_t participants = killer_team.empty() ? 0 : 1;
        if (json const* assisters = field(event, "Assisters"); assisters && assisters->is_array()) {
            for (json const& a : *assisters) {
                if (!a.is_string() || a.get<std::string>().empty()) continue;
                if (find_player_by_riot_name(players, a.get<std::string>())) ++participants;
            }
        }
        if (killer_team.empty()) {
            std::string const line = "[Coaching] OBJECTIVE_KILLED: killer team unknown for KillerName='" + killer +
                                     "' obj=" + objective + " " + dump_player_candidates(players);
            dbg_log(line.c_str());
            continue;
        }
        if (objective == "DRAGON") {
            int32_t const count = ++dragons_by_team[killer_team];
            if (count == 4 && dragon_soul_time == 0) {
                dragon_soul_time = event_time;
                for (char const* n : {"ELDER", "DRAGON"}) {
                    ObjectiveTimer& t = objective_timers[n];
                    t.next_spawn = 0;
                    t.warned_leads.clear();
                }
                char line[128];
                std::snprintf(line, sizeof line, "[Coaching] dragon soul claimed by %s at %.0fs — Elder in 5min",
                              killer_team.c_str(), dragon_soul_time);
                dbg_log(line);
            }
        }
        if (!emit) continue;
        double const last = objective_killed_announced_at[objective];
        if (last > 0 && event_time - last < 90) continue;
        objective_killed_announced_at[objective] = event_time;
        json trigger = {{"kind", "OBJECTIVE_KILLED"},
                        {"objective", objective},
                        {"killer", killer},
                        {"killerTeam", killer_team},
                        {"selfTeam", self_team.empty() ? std::string("ORDER") : self_team},
                        {"stolen", stolen},
                        {"gameTimeSec", event_time}};
        if ((objective == "DRAGON" || objective == "ELDER") && field(event, "DragonType"))
            trigger["dragonType"] = str(event, "DragonType");
        if (!killer_champ.empty()) trigger["killerChamp"] = killer_champ;
        if (participants > 0) trigger["participants"] = participants;
        trigger["state"] = build_game_state(players, active_player, event_time);
        post_envelope_async(std::move(trigger), nullptr);
    }
}

void CoachingService::detect_objective_soon(json const& players, json const& active_player, double t) {
    // Other maps have none of these objectives, so no clock to count down.
    if (!main_map) return;
    for (RespawnRow const& row : kRespawns) {
        std::string const name = row.name;
        ObjectiveTimer& timer = objective_timers[name];
        double remaining = 0.0;
        if (name == "ELDER") {
            if (dragon_soul_time == 0) continue;
            if (timer.next_spawn == 0 && !timer.killed) timer.next_spawn = dragon_soul_time + 300;
            remaining = timer.next_spawn - t;
            if (remaining <= 0) continue;
        } else {
            if (name == "DRAGON" && dragon_soul_time > 0) continue;
            if (timer.next_spawn == 0) timer.next_spawn = row.first_spawn;
            remaining = timer.next_spawn - t;
            if (remaining <= 0) continue;
            if (!timer.killed && t >= row.first_spawn) continue;
        }
        for (int32_t lead : row.warn_leads) {
            if (lead < 1) break;
            if (!(lead + 2 < remaining && remaining <= lead + 4)) continue;
            if (!timer.warned_leads.insert(lead).second) continue;
            json trigger = {{"kind", "OBJECTIVE_SOON"}, {"objective", name}, {"etaSec", lead}};
            if (!self_team.empty()) {
                int32_t allies = 0;
                int32_t enemies = 0;
                int32_t missing = 0;
                if (players.is_array()) {
                    for (json const& p : players) {
                        std::string const team = str(p, "team");
                        if (team.empty() || flag(p, "isDead")) continue;
                        if (team == self_team) {
                            ++allies;
                            continue;
                        }
                        ++enemies;
                        auto it = enemy_visibility.find(player_key(p));
                        if (it != enemy_visibility.end() && t - it->second.changed_at >= 30) ++missing;
                    }
                }
                trigger["missingEnemies"] = missing;
                trigger["canContest"] = allies >= enemies;
                trigger["state"] = build_game_state(players, active_player, t);
            }
            post_envelope_async(std::move(trigger), nullptr);
        }
    }
}

void CoachingService::handle_structure_event(json const& event) {
    std::string const name = str(event, "EventName");
    char const* key = name == "TurretKilled" ? "TurretKilled" : "InhibKilled";
    std::string const building = str(event, key);
    bool enemy = false;
    int32_t number = 0;
    int32_t const lane = lane_index_from_building(building, self_team, enemy, &number);
    std::string const line = "[Coaching] estrutura " + name + " name=" + building + " lane=" + std::to_string(lane) +
                             " tier=" + std::to_string(number) + " enemy=" + (enemy ? "1" : "0");
    dbg_log(line.c_str());
    if (lane < 0 || !enemy) return;
    if (name != "TurretKilled") {
        lane_pressure_until[lane] = num(event, "EventTime") + 300;
    } else if (!(lane == kLaneMid && (number == 1 || number == 2)) && enemy_turrets_standing[lane] > 0) {
        // Numbers 1 and 2 of the middle lane are the two nexus turrets; a
        // side lane's 01 and 02 are its inhibitor and inner turrets.
        --enemy_turrets_standing[lane];
    }
}

std::string CoachingService::current_objective_hint(double t) const {
    if (!main_map) return {};
    double baron = 1200;
    if (auto it = objective_timers.find("BARON"); it != objective_timers.end() && it->second.next_spawn > 0)
        baron = it->second.next_spawn;
    if (t >= baron) return "BARON";
    if (dragon_soul_time != 0) return {};
    double dragon = 300;
    if (auto it = objective_timers.find("DRAGON"); it != objective_timers.end() && it->second.next_spawn > 0)
        dragon = it->second.next_spawn;
    return t >= dragon ? "DRAGON" : std::string();
}

}  // namespace yonu
