// Map awareness: which enemies the local player has recently seen, the enemy
// jungler's silences and sightings, enemy deaths and respawns, and the ward
// and minimap reminders, paced by the player's ranked tier.
#include <string>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

struct TierPacing {
    double ward_ready_after;
    double ward_tick_period;
    double minimap_interval;
};

TierPacing pacing_for(int bucket) {
    switch (bucket) {
        case 0:
            return {60, 150, 45};
        case 2:
            return {120, 225, 120};
        case 3:
            return {240, 300, 240};
        default:
            return {90, 150, 75};  // bucket 1 and an unknown tier
    }
}

void log_text(std::string const& line) { dbg_log(line.c_str()); }

std::string truncated_seconds(double t) { return std::to_string(static_cast<long long>(clamp_i32(t))); }

}  // namespace

void CoachingService::detect_visibility(json const& players, double t) {
    if (self_team.empty() || !players.is_array()) return;
    for (json const& p : players) {
        std::string const name = str(p, "championName");
        if (name.empty() || str(p, "team") == self_team) continue;
        bool const jungler = is_jungler_player(p);
        bool const dead = flag(p, "isDead");
        std::string const hash = canonical_player_hash(p);
        VisibilityState& v = enemy_visibility[player_key(p)];
        v.is_jungler = jungler;
        if (v.state_hash.empty()) {
            v.state_hash = hash;
            v.changed_at = t;
            v.is_dead = dead;
            continue;
        }
        double const silence = t - v.changed_at;
        if (hash == v.state_hash) {
            if (!dead && jungler) {
                if (silence >= 35 && !v.warned) {
                    post_envelope_async({{"kind", "GANK_WARNING"}, {"enemyChamp", name}, {"silentForSec", silence}},
                                        nullptr);
                    v.warned = true;
                }
                int32_t const minutes = clamp_i32(silence / 60);
                if (minutes > 1 && minutes % 2 == 0 && minutes > v.missing_minutes_told) {
                    post_envelope_async({{"kind", "JUNGLER_MISSING"}, {"enemyChamp", name}, {"minutes", minutes}},
                                        nullptr);
                    v.missing_minutes_told = minutes;
                }
            }
        } else {
            // A jungler who shows up again is told as spotted only; the
            // missing-minutes count restarts from this sighting.
            // A jungler who died out of sight was not seen: his death only
            // changed what the list shows.
            if (jungler && silence >= 25 && !v.is_dead && !dead)
                post_envelope_async({{"kind", "JUNGLE_SPOTTED"},
                                     {"enemyChamp", name},
                                     {"silentForSec", silence},
                                     {"changedFields", json::array({"composite"})}},
                                    nullptr);
            v.state_hash = hash;
            v.warned = false;
            v.missing_minutes_told = 0;
            v.changed_at = t;
        }
        v.is_dead = dead;
    }
}

void CoachingService::detect_map_dark(json const& players, double t) {
    if (self_team.empty() || t < 90 || !players.is_array()) return;
    int32_t count = 0;
    for (json const& p : players) {
        std::string const team = str(p, "team");
        if (team.empty() || team == self_team || flag(p, "isDead")) continue;
        if (str(p, "championName").empty()) continue;
        auto it = enemy_visibility.find(player_key(p));
        if (it != enemy_visibility.end() && t - it->second.changed_at >= 30) ++count;
    }
    if (count <= 1) {
        map_dark_active = false;
    } else if (count >= 3 && !map_dark_active && t - last_map_dark_time >= 60) {
        map_dark_active = true;
        last_map_dark_time = t;
        post_envelope_async({{"kind", "MAP_DARK"}, {"missingCount", count}, {"silentForSec", 30}}, nullptr);
    }
}

void CoachingService::detect_ward_tick(json const& players, double t) {
    bool yellow_trinket = false;
    if (json const* me = find_self(players)) {
        double const ward_score = num(sub(*me, "scores"), "wardScore");
        if (ward_score != last_ward_score) {
            last_ward_score = ward_score;
            ward_score_changed_at = t;
        }
        for (json const& item : list(*me, "items"))
            if (i32(item, "itemID") == 3340) yellow_trinket = true;
    }
    // Ward reminders are for the main map (its trinkets and its jungle).
    if (t < 300 || !main_map) return;
    if (last_ward_tick_time == 0) {
        last_ward_tick_time = t;
        return;
    }
    TierPacing const pace = pacing_for(tier_bucket());
    bool const ward_ready =
        yellow_trinket && ward_score_changed_at > 0 && t - ward_score_changed_at >= pace.ward_ready_after;

    char const* objective = nullptr;
    double objective_eta = 0;
    for (RespawnRow const& row : kRespawns) {
        std::string const name = row.name;
        auto it = objective_timers.find(name);
        if (it == objective_timers.end()) continue;
        if (name == "ELDER" && dragon_soul_time == 0) continue;
        if (name == "DRAGON" && dragon_soul_time > 0) continue;
        double const spawn = it->second.next_spawn > 0 ? it->second.next_spawn : row.first_spawn;
        double const eta = spawn - t;
        if (eta > 0 && eta <= 90 && (!objective || eta < objective_eta)) {
            objective = row.name;
            objective_eta = eta;
        }
    }
    std::string reason = "none";
    if (objective) {
        reason = "objective_soon";
    } else if (!enemy_jungler_champ.empty()) {
        auto it = enemy_visibility.find(enemy_jungler_key);
        if (it != enemy_visibility.end() && !it->second.is_dead && t - it->second.changed_at >= 20)
            reason = "jungler_missing";
    }
    double const since = t - last_ward_tick_time;
    if (!(since >= pace.ward_tick_period || (reason != "none" && ward_ready && since >= 45))) return;
    last_ward_tick_time = t;
    json trigger = {{"kind", "WARD_TICK"}, {"gameTimeSec", t}, {"reason", reason}, {"wardReady", ward_ready}};
    if (objective) {
        trigger["objective"] = objective;
        trigger["etaSec"] = objective_eta;
    }
    if (reason == "jungler_missing") trigger["enemyChamp"] = enemy_jungler_champ;
    post_envelope_async(std::move(trigger), nullptr);
}

void CoachingService::detect_minimap_tick(json const& players, double t) {
    if (last_minimap_tick_time == 0) {
        last_minimap_tick_time = t;
        return;
    }
    if (t - last_minimap_tick_time < pacing_for(tier_bucket()).minimap_interval) return;
    last_minimap_tick_time = t;
    json trigger = {{"kind", "MINIMAP_TICK"}, {"reason", "none"}};
    double best = 0;
    std::string const own_role = lcu_position_to_role(self_role);
    if (players.is_array()) {
        for (json const& p : players) {
            std::string const team = str(p, "team");
            if (team.empty() || team == self_team || flag(p, "isDead")) continue;
            std::string const name = str(p, "championName");
            auto it = enemy_visibility.find(player_key(p));
            if (it == enemy_visibility.end()) continue;
            double const silence = t - it->second.changed_at;
            if (silence < 20) continue;
            double s = silence;
            char const* why = "enemy_missing";
            if (it->second.is_jungler) {
                s = 1000 + silence;
                why = "jungler_missing";
            } else {
                std::string const role = player_role(p);
                if (role.empty() || role == own_role) continue;
            }
            if (s > best) {
                best = s;
                trigger["reason"] = why;
                trigger["enemyChamp"] = name;
                trigger["silentForSec"] = silence;
            }
        }
    }
    post_envelope_async(std::move(trigger), nullptr);
}

void CoachingService::detect_enemy_death_respawn(json const& players, double t) {
    if (self_team.empty() || !players.is_array()) return;
    json const* opp = find_lane_opponent(players, self_team, lcu_position_to_role(self_role));
    for (json const& p : players) {
        std::string const team = str(p, "team");
        std::string const name = str(p, "championName");
        if (team.empty() || team == self_team || name.empty()) continue;
        bool const dead = flag(p, "isDead");
        double const timer = num(p, "respawnTimer");
        std::string const role = player_role(p);
        bool const jungler = is_jungler_player(p);
        EnemyDeathState& d = enemy_deaths[player_key(p)];
        bool const relevant = jungler || opp == &p;
        auto with_role = [&](json trigger) {
            trigger["isJungler"] = jungler;
            if (!role.empty()) trigger["role"] = role;
            return trigger;
        };
        if (!d.was_dead && dead && relevant && timer > 1) {
            if (timer < 20) {
                d.was_dead = true;
                d.respawn_warned = true;
            } else {
                post_envelope_async(with_role({{"kind", "ENEMY_DEATH"},
                                               {"enemyChamp", name},
                                               {"respawnSec", clamp_i32(timer + 0.5)},
                                               {"respawnAtGameTime", t + timer}}),
                                    nullptr);
                d.respawn_warned = false;
            }
        }
        if (d.was_dead && !dead) d.respawn_warned = false;
        if (d.was_dead && dead && relevant && !d.respawn_warned && timer >= 8 && timer <= 9.5) {
            post_envelope_async(with_role({{"kind", "ENEMY_RESPAWNING"}, {"enemyChamp", name}, {"etaSec", 5}}),
                                nullptr);
            d.respawn_warned = true;
        }
        d.was_dead = dead;
    }
}

void CoachingService::detect_enemy_jungler_profile(json const& players, double t) {
    if (jungler_profile_sent || t < 45 || t > 120 || self_team.empty() || !players.is_array()) return;
    if (enemy_jungler_champ.empty()) {
        for (json const& p : players) {
            std::string const team = str(p, "team");
            if (is_jungler_player(p) && !team.empty() && team != self_team) {
                enemy_jungler_champ = str(p, "championName");
                enemy_jungler_key = player_key(p);
                break;
            }
        }
    }
    std::string const tier = effective_pre_game_tier();
    if (self_role == "JUNGLE") {
        if (self_champ.empty()) return;
        jungler_profile_sent = true;
        json trigger = {{"kind", "OWN_JUNGLER_GANK_PROFILE"}, {"selfChamp", self_champ}};
        if (!tier.empty()) trigger["tier"] = tier;
        post_envelope_async(std::move(trigger), nullptr);
        log_text("[Coaching] OWN_JUNGLER_GANK_PROFILE @" + truncated_seconds(t) + "s — " + self_champ);
        return;
    }
    if (enemy_jungler_champ.empty()) return;
    jungler_profile_sent = true;
    if (enemy_jungler_kills_seen > 0) {
        log_text("[Coaching] ENEMY_JUNGLER_PROFILE suprimido — " + enemy_jungler_champ +
                 " já gankou (kills+assists=" + std::to_string(enemy_jungler_kills_seen) + ")");
        return;
    }
    json trigger = {{"kind", "ENEMY_JUNGLER_PROFILE"}, {"enemyChamp", enemy_jungler_champ}};
    if (!tier.empty()) trigger["tier"] = tier;
    // The role word every trigger uses ("MID", not champ select's "MIDDLE"):
    // when every live position is "NONE", champ select's word is never corrected.
    if (std::string const role = lcu_position_to_role(self_role); !role.empty()) trigger["selfRole"] = role;
    post_envelope_async(std::move(trigger), nullptr);
    log_text("[Coaching] ENEMY_JUNGLER_PROFILE @" + truncated_seconds(t) + "s — " + enemy_jungler_champ);
}

void CoachingService::detect_enemy_jungler_gank_imminent(double t) {
    if (gank_imminent_done || enemy_jungler_champ.empty()) return;
    double from = 0;
    double to = 0;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        from = gank_window_from;
        to = gank_window_to;
    }
    if (from <= 0 || t < from - 30) return;
    gank_imminent_done = true;
    if (t > to + 30) return;
    if (enemy_jungler_kills_seen > 0) {
        log_text("[Coaching] ENEMY_JUNGLER_GANK_IMMINENT suprimido — " + enemy_jungler_champ + " já gankou");
        return;
    }
    post_envelope_async({{"kind", "ENEMY_JUNGLER_GANK_IMMINENT"}, {"enemyChamp", enemy_jungler_champ}}, nullptr);
    log_text("[Coaching] ENEMY_JUNGLER_GANK_IMMINENT @" + truncated_seconds(t) + "s — " + enemy_jungler_champ);
}

}  // namespace yonu
