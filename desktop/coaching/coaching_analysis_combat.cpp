// Champion kills, first blood and multikills from the live event list, and
// the resolution of the buffered kills once a fight settles: teamfights,
// single kills and deaths, and the tilt brake and relief.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

std::string champ_of(json const* player) { return player ? str(*player, "championName") : std::string(); }

bool shares_lane(std::string const& a, std::string const& b) {
    if (a.empty() || b.empty() || a == b) return true;
    auto bot = [](std::string const& r) { return r == "ADC" || r == "SUPPORT"; };
    return bot(a) && bot(b);
}

}  // namespace

void CoachingService::detect_combat_events(json const& events, json const& players, double game_time) {
    if (self_team.empty() || !events.is_array()) return;
    for (json const& event : events) {
        int32_t const id = i32(event, "EventID", -1);
        if (id < 0 || !combat_event_ids.insert(id).second) continue;
        std::string const name = str(event, "EventName");
        json const* me = find_self(players);
        if (name == "ChampionKill") {
            std::string const killer_name = str(event, "KillerName");
            std::string const victim_name = str(event, "VictimName");
            json const* killer = find_player_by_riot_name(players, killer_name);
            json const* victim = find_player_by_riot_name(players, victim_name);
            // A display name two players share: killer and victim are on
            // opposite teams, so the one that is known places the other.
            if (!victim && killer)
                victim = find_player_by_riot_name_on(players, victim_name, str(*killer, "team"), true);
            if (!killer && victim)
                killer = find_player_by_riot_name_on(players, killer_name, str(*victim, "team"), true);
            std::string const killer_side = killer ? str(*killer, "team") : std::string();
            auto assister = [&](json const& a) {
                return find_player_by_riot_name_on(players, a.is_string() ? a.get<std::string>() : std::string(),
                                                   killer_side, false);
            };
            std::string const killer_champ = champ_of(killer);
            std::string const victim_champ = champ_of(victim);
            json const* assisters = field(event, "Assisters");
            bool const has_assisters = assisters && assisters->is_array();

            auto jungler = [&](json const* p) { return p && is_enemy_jungler(player_key(*p), champ_of(p)); };
            if (!enemy_jungler_champ.empty()) {
                bool involved = jungler(killer);
                if (!involved && has_assisters) {
                    for (json const& a : *assisters) {
                        if (!a.is_string()) continue;
                        if (jungler(assister(a))) {
                            involved = true;
                            break;
                        }
                    }
                }
                if (!involved) involved = jungler(victim);
                if (involved) ++enemy_jungler_kills_seen;
            }

            // The local player by who they are, not by champion: in a mirror
            // match the enemy plays the same one.
            bool const killer_self = !self_champ.empty() && me && killer == me;
            bool const victim_self = !self_champ.empty() && me && victim == me;
            std::string const victim_team = victim ? str(*victim, "team") : std::string();
            double const event_time = num(event, "EventTime", game_time);

            if (!killer && killer_name.rfind("Turret_", 0) == 0) {
                bool enemy_turret = false;
                lane_index_from_building(killer_name, self_team, enemy_turret);
                if (!enemy_turret && !victim_team.empty() && victim_team != self_team)
                    turret_defense_kill_time = event_time;
            }

            json const* const opponent = find_lane_opponent(players, self_team, lcu_position_to_role(self_role));
            if ((opponent && (killer == opponent || victim == opponent)) || killer_self || victim_self)
                ++lane_kills_seen;

            BufferedKill kill;
            kill.killer_is_self = killer_self && !victim_champ.empty();
            kill.victim_is_self = victim_self && !killer_champ.empty();
            kill.victim_champ = victim_champ;
            kill.killer_champ = killer_champ;
            kill.victim_is_ally = !victim_team.empty() && victim_team == self_team;
            kill.event_time = event_time;
            kill.victim_team = victim_team;
            kill.killer_team = killer ? str(*killer, "team") : std::string();
            kill.killer_key = killer ? player_key(*killer) : std::string();
            kill.victim_key = victim ? player_key(*victim) : std::string();
            if (has_assisters) {
                kill.assister_count = static_cast<int32_t>(assisters->size());
                for (json const& a : *assisters) {
                    json const* p = assister(a);
                    if (a.is_string() && p) {
                        kill.assister_champs.push_back(str(*p, "championName"));
                        kill.assister_keys.push_back(player_key(*p));
                    }
                }
            }
            if (killer) {
                kill.killer_is_lane_opponent = opponent && opponent == killer;
                kill.killer_role = player_role(*killer);
                if (kill.killer_role.empty() && is_jungler_player(*killer)) kill.killer_role = "JUNGLE";
            }
            if (kill.victim_is_self && kill.assister_count == 0)
                kill.solo_deaths_by_killer = ++solo_deaths_by_killer[kill.killer_key];
            combat_buffer.push_back(std::move(kill));
            combat_buffer_last_kill_time = game_time;
        } else if (name == "Multikill") {
            json const* killer = find_player_by_riot_name(players, str(event, "KillerName"));
            if (!self_champ.empty() && me && killer == me) {
                int32_t const streak = i32(event, "KillStreak");
                if (streak >= 2 && streak <= 5) {
                    pending_multikill_time = game_time;
                    if (streak > pending_multikill_count) pending_multikill_count = streak;
                }
            }
        } else if (name == "FirstBlood") {
            json const* p = find_player_by_riot_name(players, str(event, "Recipient"));
            if (!p) continue;
            std::string const champ = str(*p, "championName");
            std::string const team = str(*p, "team");
            if (champ.empty() || team.empty()) continue;
            post_envelope_async(
                {{"kind", team == self_team ? "FIRST_BLOOD_ALLY" : "FIRST_BLOOD_ENEMY"}, {"killerChamp", champ}},
                nullptr);
        }
    }
}

void CoachingService::drain_pending_multikill(double game_time) {
    if (pending_multikill_count == 0 || game_time - pending_multikill_time < 5.0) return;
    post_envelope_async({{"kind", "SELF_MULTIKILL"}, {"killStreak", pending_multikill_count}}, nullptr);
    pending_multikill_count = 0;
    pending_multikill_time = 0;
}

void CoachingService::drain_combat_buffer(double game_time, json const& players, json const& active_player) {
    if (combat_buffer.empty() || game_time - combat_buffer_last_kill_time < 2.5) return;
    json const* const opponent_player = find_lane_opponent(players, self_team, lcu_position_to_role(self_role));
    std::string const opponent_key = opponent_player ? player_key(*opponent_player) : std::string();
    bool const recent_teamfight = last_teamfight_time >= 0 && game_time - last_teamfight_time < 8.0;

    // Victims and the local player are looked up on their own side: in a
    // mirror match the champion's name alone names two players.
    json const* me = find_self(players);
    auto respawn_timer_of = [&](json const* p) { return p ? num(*p, "respawnTimer") : 0.0; };
    auto is_strong_vs_enemies = [&](json const* p) {
        if (!p) return true;
        double gold_sum = 0;
        double level_sum = 0;
        int count = 0;
        if (!players.is_array()) return true;
        for (json const& e : players) {
            std::string const team = str(e, "team");
            if (team.empty() || team == self_team) continue;
            gold_sum += effective_gold(e, game_time);
            level_sum += i32(e, "level");
            ++count;
        }
        if (count == 0) return true;
        return effective_gold(*p, game_time) >= 0.9 * (gold_sum / count) && i32(*p, "level") >= level_sum / count - 1;
    };
    auto state = [&] { return build_game_state(players, active_player, game_time); };

    if (combat_buffer.size() >= 2) {
        int32_t ally_deaths = 0;
        int32_t enemy_deaths_count = 0;
        for (BufferedKill const& k : combat_buffer) {
            if (k.victim_is_ally)
                ++ally_deaths;
            else
                ++enemy_deaths_count;
            if (k.victim_is_self) {
                ++total_deaths;
                self_death_times.push_back(k.event_time);
            }
        }
        last_teamfight_time = game_time;
        json trigger = {{"kind", "TEAMFIGHT_RESULT"},
                        {"allyDeaths", ally_deaths},
                        {"enemyDeaths", enemy_deaths_count},
                        {"state", state()}};
        if (std::string const hint = current_objective_hint(game_time); !hint.empty()) trigger["objectiveHint"] = hint;
        post_envelope_async(std::move(trigger), nullptr);
        combat_buffer.clear();
        return;
    }

    BufferedKill const k = std::move(combat_buffer.front());
    combat_buffer.clear();
    int32_t const participants = static_cast<int32_t>(k.assister_champs.size()) + 1;

    if (!k.victim_team.empty() && k.victim_team == self_team) {
        if (!k.victim_is_self) {
            if (participants >= 3 && !k.victim_champ.empty()) {
                json const* v = k.victim_key.empty() ? find_champ_on_side(players, k.victim_champ, true)
                                                     : find_player_by_key(players, k.victim_key);
                json trigger = {{"kind", "ALLY_COLLAPSE"},
                                {"victimChamp", k.victim_champ},
                                {"victimIsSelf", false},
                                {"enemyCount", participants},
                                {"victimRespawnSec", respawn_timer_of(v)},
                                {"victimStrong", is_strong_vs_enemies(v)},
                                {"state", state()}};
                if (v) {
                    std::string const role = player_role(*v);
                    if (!role.empty()) trigger["victimRole"] = role;
                }
                post_envelope_async(std::move(trigger), nullptr);
            }
            return;
        }

        // The local player, killed by a champion.
        bool const killer_is_jungler =
            (!k.killer_key.empty() && is_enemy_jungler(k.killer_key, k.killer_champ)) || k.killer_role == "JUNGLE";
        std::string const own_role = lcu_position_to_role(self_role);
        bool jungler_marked = false;
        std::string roamer;
        for (std::size_t i = 0; i < k.assister_champs.size(); ++i) {
            std::string const& a = k.assister_champs[i];
            std::string const& key = k.assister_keys[i];
            if (a.empty()) continue;
            if (is_enemy_jungler(key, a)) {
                jungler_marked = true;
                continue;
            }
            json const* p = find_player_by_key(players, key);
            std::string const role = p ? player_role(*p) : std::string();
            if (role == "JUNGLE")
                jungler_marked = true;
            else if (!shares_lane(role, own_role) && roamer.empty())
                roamer = a;
        }
        if (roamer.empty() && !killer_is_jungler && !k.killer_is_lane_opponent && !shares_lane(k.killer_role, own_role))
            roamer = k.killer_champ;
        bool const jungler_involved = killer_is_jungler || jungler_marked;
        bool const dive = turret_defense_kill_time >= 0 && std::abs(turret_defense_kill_time - k.event_time) <= 10;

        json trigger = {{"kind", "SELF_DEATH"},
                        {"killerChamp", k.killer_champ},
                        {"solo", k.assister_count == 0},
                        {"killerIsLaneOpponent", k.killer_is_lane_opponent},
                        {"gameTimeSec", k.event_time},
                        {"soloDeathsByKiller", k.solo_deaths_by_killer},
                        {"enemyCount", participants},
                        {"killerIsJungler", killer_is_jungler},
                        {"junglerInvolved", jungler_involved},
                        {"roamerInvolved", !roamer.empty()},
                        {"diveByTurret", dive},
                        {"teamfight", recent_teamfight},
                        {"victimRespawnSec", respawn_timer_of(me)},
                        {"victimStrong", is_strong_vs_enemies(me)},
                        {"state", state()}};
        if (!k.killer_role.empty()) trigger["killerRole"] = k.killer_role;
        if (!self_champ.empty()) trigger["selfChamp"] = self_champ;
        if (!own_role.empty()) trigger["selfRole"] = own_role;
        if (jungler_involved && !enemy_jungler_champ.empty()) {
            trigger["junglerChamp"] = enemy_jungler_champ;
            double silent = 0;
            if (auto it = enemy_visibility.find(enemy_jungler_key); it != enemy_visibility.end()) {
                silent = k.event_time - it->second.changed_at;
                if (!(silent > 0)) silent = 0;
            }
            trigger["junglerSilentForSec"] = silent;
        }
        if (!roamer.empty()) trigger["roamerChamp"] = roamer;
        if (me) {
            trigger["selfDeaths"] = score(*me, "deaths");
            json items = json::array();
            for (json const& item : list(*me, "items")) {
                int32_t const id = i32(item, "itemID");
                if (id > 0) items.push_back(id);
            }
            trigger["selfItems"] = items;
        }
        post_envelope_async(std::move(trigger), nullptr);

        // Death statistics and the tilt brake.
        ++total_deaths;
        if (jungler_involved && !enemy_jungler_champ.empty()) ++deaths_by_jungler[enemy_jungler_champ];
        double window_from = 0;
        double window_to = 0;
        {
            std::lock_guard<std::mutex> lock(identity_mutex);
            window_from = lane_kill_window_from;
            window_to = lane_kill_window_to;
        }
        if (window_from > 0 && k.event_time >= window_from && k.event_time <= std::max(window_from + 120, window_to))
            ++deaths_in_lane_window;
        self_death_times.push_back(k.event_time);
        bool const same_killer = k.assister_count == 0 && !k.killer_key.empty() && k.killer_key == last_self_killer_key;
        last_self_killer_champ = k.killer_champ;
        last_self_killer_key = k.killer_key;
        int32_t recent = 0;
        for (double d : self_death_times)
            if (k.event_time - d <= 300) ++recent;
        if ((last_tilt_brake_time < 0 || k.event_time - last_tilt_brake_time >= 300) &&
            (recent >= 3 || (recent == 2 && same_killer))) {
            tilt_relief_sent = false;
            last_tilt_brake_time = k.event_time;
            int64_t own = 0;
            int64_t other = 0;
            if (players.is_array()) {
                for (json const& p : players) {
                    std::string const team = str(p, "team");
                    if (team.empty()) continue;
                    (team == self_team ? own : other) += effective_gold(p, game_time);
                }
            }
            json brake = {{"kind", "TILT_BRAKE"},
                          {"deathsRecent", recent},
                          {"windowSec", 300},
                          {"teamGoldDiff", clamp_i32(own - other)}};
            if (same_killer) brake["sameKillerChamp"] = k.killer_champ;
            post_envelope_async(std::move(brake), nullptr);
        }
        return;
    }

    if (k.victim_champ.empty()) return;
    json const* victim = k.victim_key.empty() ? find_champ_on_side(players, k.victim_champ, false)
                                              : find_player_by_key(players, k.victim_key);
    if (participants >= 3 && !k.killer_team.empty() && k.killer_team == self_team) {
        post_envelope_async({{"kind", "TEAM_PICK"},
                             {"victimChamp", k.victim_champ},
                             {"allyCount", participants},
                             {"victimRespawnSec", respawn_timer_of(victim)},
                             {"state", state()}},
                            nullptr);
    } else if (k.killer_is_self) {
        post_envelope_async({{"kind", "SELF_KILL"},
                             {"victimChamp", k.victim_champ},
                             {"victimRespawnSec", respawn_timer_of(victim)},
                             {"victimIsLaneOpponent", !opponent_key.empty() && opponent_key == k.victim_key},
                             {"state", state()}},
                            nullptr);
    }
    // Relief: the team paid back the lane opponent or the last killer.
    if (last_tilt_brake_time >= 0 && !tilt_relief_sent && game_time - last_tilt_brake_time <= 180 &&
        !k.victim_key.empty() && (k.victim_key == opponent_key || k.victim_key == last_self_killer_key)) {
        if (me && !flag(*me, "isDead")) {
            tilt_relief_sent = true;
            post_envelope_async({{"kind", "TILT_RELIEF"}, {"enemyChamp", k.victim_champ}}, nullptr);
        }
    }
}

}  // namespace yonu
