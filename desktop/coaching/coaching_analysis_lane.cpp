// The local player's lane: the opponent's introduction, trades and escapes,
// level and gold streaks and swings, creep-score checks, the opponent's
// power levels, recall advice and the service's first-lane-kill window.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

constexpr std::array<double, 3> kCsMarks = {300, 600, 900};
constexpr std::array<int32_t, 3> kMilestones = {6, 11, 16};
// How long a respawned player is taken to be still in or near the fountain.
constexpr double kFountainAfterRespawnSec = 30.0;

// Points of the level step from k to k + 1.
double level_step_points(int32_t k) { return 100.0 * k + 180.0; }

std::string resource_type(json const& active_player) {
    if (json const* v = field(active_player, "resourceType")) {
        if (!v->is_string()) wrong_type(*v, "string");
        return v->get<std::string>();
    }
    return str(sub(active_player, "championStats"), "resourceType");
}

}  // namespace

void CoachingService::detect_lane_opponent_intro(json const& players, double t) {
    if (lane_intro_done || t < 35) return;
    if ((self_champ.empty() && self_champion_id <= 0) || self_role.empty() || self_team.empty()) {
        lane_intro_done = true;
        return;
    }
    json const* opp = find_lane_opponent(players, self_team, self_role);
    std::string const name = opp ? str(*opp, "championName") : std::string();
    if (!name.empty()) {
        std::string const role = lcu_position_to_role(self_role);
        json trigger = {
            {"kind", "LANE_OPPONENT_INTRO"}, {"selfRole", role}, {"opponentChamp", name}, {"opponentRole", role}};
        if (!self_champ.empty()) trigger["selfChamp"] = self_champ;
        if (self_champion_id > 0) trigger["selfChampId"] = self_champion_id;
        post_envelope_async(std::move(trigger), nullptr);
    }
    lane_intro_done = true;
}

void CoachingService::detect_trade(json const& active_player, json const& players, double t) {
    json const& stats = sub(active_player, "championStats");
    double const hp = num(stats, "currentHealth");
    double const max_hp = num(stats, "maxHealth", 1.0);
    if (max_hp <= 0) return;
    int32_t kills = 0;
    int32_t deaths = 0;
    if (json const* me = find_self(players)) {
        kills = score(*me, "kills");
        deaths = score(*me, "deaths");
    }
    trade_samples.push_back({t, hp, max_hp, kills, deaths});
    std::size_t drop_front = 0;
    while (drop_front < trade_samples.size() && t - trade_samples[drop_front].time > 6) ++drop_front;
    trade_samples.erase(trade_samples.begin(), trade_samples.begin() + static_cast<std::ptrdiff_t>(drop_front));
    if (trade_samples.size() < 3 || t - last_trade_time < 20) return;

    double peak = trade_samples.front().health;
    for (TradeSample const& s : trade_samples) peak = std::max(peak, s.health);
    double const drop = (peak - hp) / max_hp;
    double const hp_pct = hp / max_hp;

    if (escape_since >= 0) {
        if (hp <= 0) {
            escape_since = -1;
            return;
        }
        if (hp < escape_low_health - 1) {
            escape_since = t;
            escape_low_health = hp;
        } else if (t - escape_since >= 5) {
            escape_since = -1;
            post_envelope_async({{"kind", "ESCAPE"}, {"finalHpPct", hp_pct}}, nullptr);
            last_trade_time = t;
            return;
        }
    } else {
        if (drop >= 0.4 && hp_pct <= 0.15) {
            if (hp > 0) {
                escape_since = t;
                escape_low_health = hp;
            }
            return;
        }
        if (!(hp > 0)) return;
    }
    if (drop >= 0.3 && hp_pct >= 0.2 && has_combat_resources(active_player)) {
        TradeSample const& oldest = trade_samples.front();
        post_envelope_async({{"kind", "TRADE_FAVORABLE"},
                             {"hpDeltaPct", drop},
                             {"killsDelta", kills - oldest.kills},
                             {"deathsDelta", deaths - oldest.deaths}},
                            nullptr);
        last_trade_time = t;
    }
}

void CoachingService::detect_streaks(json const& active_player, json const& players, double t) {
    if (t < 60 || self_team.empty() || self_role.empty()) return;
    json const* opp = find_lane_opponent(players, self_team, self_role);
    if (!opp) return;
    json const* me = find_self(players);
    auto my_level = [&] {
        int32_t l = i32(active_player, "level");
        if (l < 1) l = me ? i32(*me, "level") : 0;
        return l;
    };
    int32_t const level = my_level();
    if (level > 5) {
        if (first6_at <= 0) first6_at = t;
        if (level != 6) streak_primed = true;
    }
    std::string const opp_name = str(*opp, "championName");
    auto vis = enemy_visibility.find(player_key(*opp));
    if (vis == enemy_visibility.end() || t - vis->second.changed_at > 30) return;

    int32_t const my = my_level();
    int32_t const theirs = i32(*opp, "level");
    if (my < 1 || theirs < 1) return;
    bool const can_fight = has_combat_resources(active_player);
    int32_t const gap = my - theirs;
    double const since = t - last_lead_time;
    auto base = [&](char const* kind) {
        return json{{"kind", kind}, {"selfChamp", self_champ}, {"opponentChamp", opp_name}};
    };

    if (!streak_primed && my > 5) {
        // Only a first level 6 the opponent has not reached, within 45 s, is
        // told; the mark is kept until the gate takes it.
        bool const first_alone = my <= 6 && theirs <= 5 && t - first6_at <= 45;
        if (!first_alone) {
            streak_primed = true;
        } else {
            json trigger = base("LEVEL_LEAD_FIRST_6");
            trigger["canFight"] = can_fight;
            if (post_envelope_async(std::move(trigger), nullptr)) streak_primed = true;
        }
    }

    if (since >= 90) {
        if (gap > 0 && gap > level_gap_told && can_fight) {
            json trigger = base("LEVEL_LEAD");
            trigger["gap"] = gap;
            post_envelope_async(std::move(trigger), nullptr);
            level_gap_told = gap;
            last_lead_time = t;
        } else if (gap < -1 && gap < level_gap_told) {
            json trigger = base("LEVEL_BEHIND");
            trigger["gap"] = -gap;
            post_envelope_async(std::move(trigger), nullptr);
            level_gap_told = gap;
            last_lead_time = t;
        }
    }

    int64_t const my_gold = me ? effective_gold(*me, t) : 0;
    int64_t const opp_gold = effective_gold(*opp, t);
    int32_t const g = clamp_i32(my_gold - opp_gold);
    if (since >= 90) {
        if (g >= 1500 && gold_state_told <= 0) {
            json trigger = base("GOLD_LEAD_BIG");
            trigger["goldDelta"] = g;
            post_envelope_async(std::move(trigger), nullptr);
            gold_state_told = 1;
            last_lead_time = t;
        } else if (g <= -1500 && gold_state_told >= 0) {
            json trigger = base("GOLD_BEHIND_BIG");
            trigger["goldDelta"] = clamp_i32(opp_gold - my_gold);
            post_envelope_async(std::move(trigger), nullptr);
            gold_state_told = -1;
            last_lead_time = t;
        }
    }

    bool const can_swing = t - last_swing_time >= 60;
    auto swing = [&](char const* metric, char const* event, int64_t value) {
        json trigger = base("LANE_SWING");
        trigger["metric"] = metric;
        trigger["event"] = event;
        trigger["value"] = clamp_i32(value < 0 ? -value : value);
        post_envelope_async(std::move(trigger), nullptr);
        last_swing_time = t;
    };
    if (gap > 0) {
        if (level_lead_side == -1 && can_swing) swing("level", "flip_self", gap);
        level_lead_side = 1;
    } else if (gap < 0) {
        if (level_lead_side == 1 && can_swing) swing("level", "flip_opponent", gap);
        level_lead_side = -1;
    }
    if (g > 499) {
        if (gold_lead_side == -1 && can_swing) {
            swing("gold", "flip_self", g);
            gold_gap_peak = 0;
        }
        gold_lead_side = 1;
    } else if (g < -499) {
        if (gold_lead_side == 1 && can_swing) {
            swing("gold", "flip_opponent", g);
            gold_gap_peak = 0;
        }
        gold_lead_side = -1;
    }
    int32_t const a = g == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : std::abs(g);
    if (gold_lead_side != 0 && a > gold_gap_peak) {
        gold_gap_peak = a;
        gold_closing_told = false;
    }
    if (!gold_closing_told && can_swing && gold_gap_peak > 1499 && static_cast<int64_t>(gold_gap_peak) * 6 / 10 >= a) {
        swing("gold", gold_lead_side == 1 ? "closing_opponent" : "closing_self",
              static_cast<int64_t>(gold_gap_peak) - a);
        gold_closing_told = true;
    }
    int32_t const cs = me ? score(*me, "creepScore") : 0;
    int64_t const diff = static_cast<int64_t>(cs) - score(*opp, "creepScore");
    if (can_swing && cs > 0 && diff > 24 && diff > static_cast<int64_t>(cs_lead_told) + 24) {
        swing("cs", "lead_self", diff);
        cs_lead_told = clamp_i32(diff);
    }
}

void CoachingService::detect_cs_check(json const& players, double t) {
    std::string const role = lcu_position_to_role(self_role);
    if (role != "TOP" && role != "MID" && role != "ADC") return;
    json const* me = find_self(players);
    if (!me) return;
    int32_t const cs = score(*me, "creepScore");
    if (cs != cs_last_raw) {
        if (cs_last_raw >= 0 && cs_last_raw < cs && cs_last_change_time >= 0 && t - cs_last_change_time > 0)
            cs_seconds_per_10 = (t - cs_last_change_time) * 10 / (static_cast<double>(cs) - cs_last_raw);
        cs_last_change_time = t;
        cs_last_raw = cs;
    }
    for (std::size_t i = 0; i < kCsMarks.size(); ++i) {
        if (cs_marks_told[i]) continue;
        double const mark = kCsMarks[i];
        if (t < mark) continue;
        cs_marks_told[i] = true;
        if (t > mark + 6) continue;
        double rate = 0;
        if (cs_seconds_per_10 > 0)
            rate = 10 / cs_seconds_per_10;
        else if (cs > 0 && t > 65)
            rate = cs / (t - 65);
        double const elapsed = cs_last_change_time >= 0 && t - cs_last_change_time > 0 ? t - cs_last_change_time : 0.0;
        double const extra = std::round(elapsed * rate);
        int64_t estimate = cs;
        if (extra >= 9)
            estimate = static_cast<int64_t>(cs) + 9;
        else if (extra >= 1)
            estimate = static_cast<int64_t>(cs) + static_cast<int64_t>(extra);
        int32_t const creep_score = clamp_i32(estimate);
        if (i == 1) cs_at_10 = creep_score;
        if (i == 2) cs_at_15 = creep_score;
        json trigger = {{"kind", "CS_CHECK"},        {"minute", static_cast<int32_t>(mark / 60)},
                        {"creepScore", creep_score}, {"creepScoreRaw", cs},
                        {"selfChamp", self_champ},   {"selfRole", role}};
        if (std::string const tier = effective_pre_game_tier(); !tier.empty()) trigger["tier"] = tier;
        post_envelope_async(std::move(trigger), nullptr);
    }
}

void CoachingService::detect_enemy_level6(json const& players, double t) {
    json const* opp = find_lane_opponent(players, self_team, lcu_position_to_role(self_role));
    if (!opp) return;
    int32_t const level = i32(*opp, "level");
    int32_t const cs = score(*opp, "creepScore");
    if (level < 1) return;
    if (level != opponent_last_level) {
        if (level <= 18) {
            opponent_level_time[static_cast<std::size_t>(level)] = t;
            if (level == 5) opponent_cs_at_level5 = cs;
        }
        opponent_last_level = level;
    }
    std::string const name = str(*opp, "championName");
    bool* flags[3] = {&enemy_level_told_6, &enemy_level_told_11, &enemy_level_told_16};
    for (std::size_t i = 0; i < kMilestones.size(); ++i) {
        if (*flags[i]) continue;
        int32_t const m = kMilestones[i];
        if (level >= m) {
            *flags[i] = true;
            continue;
        }
        if (level != m - 1 || opponent_level_time[static_cast<std::size_t>(m - 1)] <= 0) continue;
        auto vis = enemy_visibility.find(player_key(*opp));
        if (vis == enemy_visibility.end() || t - vis->second.changed_at > 30) continue;
        double const prev = opponent_level_time[static_cast<std::size_t>(m - 2)];
        double const cur = opponent_level_time[static_cast<std::size_t>(m - 1)];
        double const elapsed = t - cur;
        double rate = 0;
        if (prev > 0 && cur > prev) rate = level_step_points(m - 2) / (cur - prev);
        if (!(rate > 0)) rate = m == 6 ? 4.5 : 6.0;
        double const gained = elapsed * rate;
        double est = gained;
        if (m == 6 && opponent_cs_at_level5 >= 0)
            est = std::max(0.8 * gained, (static_cast<double>(cs) - opponent_cs_at_level5) * 45);
        double const eta = (level_step_points(m - 1) - est) / rate;
        if (!(eta > 0 && eta <= 60)) continue;
        json trigger = {{"kind", "ENEMY_LEVEL6_SOON"}, {"enemyChamp", name}, {"etaSec", eta}, {"level", m}};
        if (json const* me = find_self(players)) trigger["selfLevel"] = i32(*me, "level");
        if (post_envelope_async(std::move(trigger), nullptr)) *flags[i] = true;
    }
}

void CoachingService::detect_recall_suggestion(json const& active_player, double t) {
    // Recalling to shop is the main map's; a player who just respawned is
    // standing in the fountain already.
    if (t < 90 || !main_map) return;
    if (self_respawned_at >= 0 && t - self_respawned_at < kFountainAfterRespawnSec) return;
    json const& stats = sub(active_player, "championStats");
    double const max_hp = num(stats, "maxHealth", 1.0);
    double const hp = num(stats, "currentHealth");
    if (max_hp <= 0 || hp <= 0) return;
    double const hp_pct = hp / max_hp;
    double const rmax = num(stats, "resourceMax");
    bool const uses_mana = resource_type(active_player) == "MANA" && rmax > 0;
    double const mana_pct = uses_mana ? num(stats, "resourceValue") / rmax : 1.0;
    int32_t const gold = clamp_i32(num(active_player, "currentGold"));
    bool const recent_hit = t - self_last_damage_time < 6;

    int reason = -1;  // 0 hp, 1 mana, 2 gold
    if (hp_pct < 0.35 && !recent_hit)
        reason = 0;
    else if (uses_mana && mana_pct < 0.25)
        reason = 1;
    else if (gold >= 1200 && t - recall_suggested_at[2] >= 180 &&
             (recall_gold_at_suggest < 0 || static_cast<int64_t>(gold) - recall_gold_at_suggest >= 600))
        reason = 2;
    if (reason < 0) return;
    if (reason < 2 && t - recall_suggested_at[static_cast<std::size_t>(reason)] < 90) return;
    for (auto const& [name, v] : enemy_visibility)
        if (v.is_jungler && !v.is_dead && t - v.changed_at < 8) return;
    recall_suggested_at[static_cast<std::size_t>(reason)] = t;
    if (reason == 2) recall_gold_at_suggest = gold;
    static char const* const kReasons[3] = {"hp", "mana", "gold"};
    post_envelope_async({{"kind", "RECALL_SUGGESTION"},
                         {"hpPct", hp_pct},
                         {"manaPct", mana_pct},
                         {"nearTowerSafe", true},
                         {"reason", kReasons[reason]},
                         {"currentGold", gold}},
                        nullptr);
}

void CoachingService::detect_lane_kill_imminent(json const& players, double t) {
    if (lane_kill_done) return;
    double from = 0;
    double to = 0;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        from = lane_kill_window_from;
        to = lane_kill_window_to;
    }
    if (from <= 0 || t < from - 4) return;
    if (t > to + 30) {
        lane_kill_done = true;
        return;
    }
    if (lane_kills_seen > 0) {
        lane_kill_done = true;
        std::string const line = "[Coaching] LANE_KILL_IMMINENT suprimido — já houve abate na rota (" +
                                 std::to_string(lane_kills_seen) + ")";
        dbg_log(line.c_str());
        return;
    }
    if (self_champ.empty() || self_team.empty() || self_role.empty()) return;
    std::string const role = lcu_position_to_role(self_role);
    json const* opp = find_lane_opponent(players, self_team, role);
    std::string const opp_name = opp ? str(*opp, "championName") : std::string();
    json const* me = find_self(players);
    if (opp_name.empty() || !me) return;
    auto kill_death_total = [](json const& p) { return static_cast<int64_t>(score(p, "kills")) + score(p, "deaths"); };
    lane_kill_done = true;
    if (kill_death_total(*me) > 0 || kill_death_total(*opp) > 0 || flag(*me, "isDead") || flag(*opp, "isDead")) {
        std::string const line =
            "[Coaching] LANE_KILL_IMMINENT suprimido — placar/morte já aberto entre " + self_champ + " e " + opp_name;
        dbg_log(line.c_str());
        return;
    }
    json trigger = {{"kind", "LANE_KILL_IMMINENT"},
                    {"oppChamp", opp_name},
                    {"selfChamp", self_champ},
                    {"selfRole", role},
                    {"oppRole", role}};
    if (std::string const tier = effective_pre_game_tier(); !tier.empty()) trigger["tier"] = tier;
    post_envelope_async(std::move(trigger), nullptr);
    char line[160];
    std::snprintf(line, sizeof line, "[Coaching] LANE_KILL_IMMINENT @%.0fs — %s (janela %.0f-%.0fs)", t,
                  opp_name.c_str(), from, to);
    dbg_log(line);
}

}  // namespace yonu
