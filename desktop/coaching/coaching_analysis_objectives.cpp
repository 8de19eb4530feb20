// Map objectives, structures, the game-state summary that objective and
// fight triggers carry, and the effective gold that compares two players.
#include <cstdio>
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
                std::string const role = lcu_position_to_role(str(p, "position"));
                bool const pusher = role == "TOP" || (split_pusher_champions().count(champ) != 0 && role != "JUNGLE" &&
                                                      role != "SUPPORT");
                if (pusher && split_seen.insert(champ).second) split.push_back(champ);
            } else if (!dead) {
                ++enemies_alive;
            } else if (champ == enemy_jungler_champ) {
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
    for (char const* name : {"BARON", "ELDER", "DRAGON", "HERALD", "VOIDGRUBS"}) {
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
    state["plateWindow"] = lane >= 0 && t < 840 && enemy_turrets_standing[lane] > 2;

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

int32_t CoachingService::estimate_effective_gold(json const& player, double t) {
    // 64-bit sums, clamped: hostile prices or scores cannot overflow.
    int64_t total = 0;
    for (json const& item : list(player, "items")) total += i32(item, "price");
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
                        auto it = enemy_visibility.find(str(p, "championName"));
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
    } else if (number != 1 && number != 2 && enemy_turrets_standing[lane] > 0) {
        --enemy_turrets_standing[lane];
    }
}

std::string CoachingService::current_objective_hint(double t) const {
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
