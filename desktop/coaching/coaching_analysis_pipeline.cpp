// The live-game analysis of one snapshot: champion filtering, the local
// player's resolution, the seeding of a match joined late, the team
// composition triggers and the detector table, in the order they must run.
#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

void log_text(std::string const& line) { dbg_log(line.c_str()); }

// Whether the document's game is on the main map. Documents that name no
// map count as the main map.
bool is_main_map(json const& snapshot) {
    if (!snapshot.is_object()) return true;
    auto gd = snapshot.find("gameData");
    if (gd == snapshot.end() || !gd->is_object()) return true;
    if (auto map = gd->find("mapNumber"); map != gd->end() && map->is_number()) return map->get<double>() == 11;
    if (auto mode = gd->find("gameMode"); mode != gd->end() && mode->is_string())
        return mode->get_ref<std::string const&>() == "CLASSIC";
    return true;
}

// The players of a match, one key a line in sorted order; empty without players.
std::string roster_of(json const& players) {
    if (!players.is_array()) return {};
    std::vector<std::string> keys;
    for (json const& p : players) keys.push_back(player_key(p));
    std::sort(keys.begin(), keys.end());
    std::string out;
    for (std::string const& k : keys) out += k + "\n";
    return out;
}

std::size_t element_count(json const& v) {
    if (v.is_null()) return 0;
    if (v.is_array() || v.is_object()) return v.size();
    return 1;
}

// What one detector row sees of the snapshot.
struct SnapshotView {
    json const& players;
    json const& events;
    json const& active;
    json const& game_data;
    double t;
};

using Detector = void (*)(CoachingService&, SnapshotView const&);

// Every detector, in the order the analysis depends on (the combat intake
// before the fight drain, the visibility map before the readers of silence...).
constexpr std::array<Detector, 28> kDetectors = {
    [](CoachingService& s, SnapshotView const& v) { s.detect_lane_opponent_intro(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_item_completed(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_objective_killed(v.events, v.players, v.active, true); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_combat_events(v.events, v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_objective_soon(v.players, v.active, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.drain_combat_buffer(v.t, v.players, v.active); },
    [](CoachingService& s, SnapshotView const& v) { s.drain_pending_multikill(v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_minimap_tick(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_trade(v.active, v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) {
        if (v.t >= 90) s.detect_visibility(v.players, v.t);
    },
    [](CoachingService& s, SnapshotView const& v) {
        if (v.t < 90 && !s.self_team.empty()) s.visibility_baseline(v.players, v.t);
    },
    [](CoachingService& s, SnapshotView const& v) { s.track_self_state(v.active, v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_streaks(v.active, v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_enemy_death_respawn(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_ward_tick(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_map_dark(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_cs_check(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_first_item_late(v.active, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_enemy_level6(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.refresh_lesson_snapshot(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_recall_suggestion(v.active, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_trinket_swap(v.active, v.players); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_enemy_jungler_profile(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_enemy_jungler_gank_imminent(v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.detect_lane_kill_imminent(v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) {
        s.detect_live_game_profile(v.t, v.players, v.active, v.game_data);
    },
    [](CoachingService& s, SnapshotView const& v) { s.update_advantage_chart(v.active, v.players, v.t); },
    [](CoachingService& s, SnapshotView const& v) { s.update_build_suggestion(v.active, v.players, v.t); },
};

}  // namespace

void CoachingService::analyse_snapshot(json const& snapshot, json const& all_players, json const& events,
                                       json const& active_player, double game_time) {
    // Minions, wards and similar units never reach the detectors.
    json filtered;
    json const* players = &all_players;
    if (all_players.is_array()) {
        bool any_other = false;
        for (json const& p : all_players)
            if (!is_likely_champion_name(str(p, "championName"))) any_other = true;
        if (any_other) {
            filtered = json::array();
            for (json const& p : all_players)
                if (is_likely_champion_name(str(p, "championName"))) filtered.push_back(p);
            players = &filtered;
        }
    }

    // Who the local player is, for every lookup of this snapshot.
    if (std::string const a = str(active_player, "summonerName"), r = str(active_player, "riotId");
        !a.empty() || !r.empty()) {
        self_active_name = a;
        self_active_riot_id = r;
    }
    main_map = is_main_map(snapshot);
    if (self_champ.empty()) resolve_self(*players, active_player);
    if (main_map && !is_lane_role(self_role)) {
        // Champ select gave no role (a blind pick) and the game lists none:
        // whoever took Smite plays the jungle.
        if (json const* me = find_self(*players); me && is_jungler_player(*me)) {
            log_text("[Coaching] self_role JUNGLE pelo Smite (sem role do champ select)");
            self_role = "JUNGLE";
            set_self_role(self_role);
        }
    }
    if (needs_seed) seed_match_state(*players, events, active_player, game_time);
    if (match_roster.empty()) match_roster = roster_of(*players);
    if (carried_match) resume_carried_match(*players, events, active_player, game_time);
    if (!pregame_sent) send_team_composition(*players, game_time);

    json game_data;
    if (snapshot.is_object()) {
        if (auto it = snapshot.find("gameData"); it != snapshot.end()) game_data = *it;
    }
    SnapshotView const view{*players, events, active_player, game_data, game_time};
    for (Detector d : kDetectors) d(*this, view);
}

void CoachingService::resolve_self(json const& players, json const& active_player) {
    if (!players.is_array()) return;
    std::string const a = str(active_player, "summonerName");
    std::string const r = str(active_player, "riotId");
    for (json const& p : players) {
        std::string const sn = str(p, "summonerName");
        std::string const rid = str(p, "riotId");
        if (!((!sn.empty() && sn == a) || (!rid.empty() && rid == r))) continue;
        self_champ = str(p, "championName");
        set_self_champ(self_champ);
        log_text("[Coaching] self_champ resolved via Live Client: '" + self_champ + "' (active_name='" + a +
                 "' active_riot_id='" + r + "')");
        std::string const team = str(p, "team");
        if (!team.empty() && team != self_team) {
            if (!self_team.empty())
                log_text("[Coaching] self_team corrigido via Live Client: " + self_team + " -> " + team);
            self_team = team;
            set_self_team(team);
        }
        // A position that names no role ("NONE", as the game lists every
        // player in some queues) never replaces the one champ select gave.
        std::string const role = player_role(p);
        if (!role.empty() && role != self_role) {
            if (!self_role.empty())
                log_text("[Coaching] self_role corrigido via Live Client: " + self_role + " -> " + role);
            self_role = role;
            set_self_role(role);
        }
        return;
    }
}

void CoachingService::seed_match_state(json const& players, json const& events, json const& active_player,
                                       double game_time) {
    needs_seed = false;
    detect_objective_killed(events, players, active_player, false);
    if (events.is_array()) {
        for (json const& e : events) {
            int32_t const id = i32(e, "EventID", -1);
            if (id >= 0) combat_event_ids.insert(id);
        }
    }
    if (players.is_array()) {
        for (json const& p : players) {
            std::string const name = str(p, "championName");
            if (!name.empty()) enemy_deaths[player_key(p)].was_dead = flag(p, "isDead");
        }
    }
    if (game_time > 95) {
        lane_intro_done = true;
        if (game_time > 600) streak_primed = true;
    }
    if (players.is_array()) {
        for (json const& p : players) {
            std::string const name = str(p, "championName");
            if (name.empty() || str(p, "team") == self_team) continue;
            int32_t const level = i32(p, "level");
            if (level > 5) enemy_level_told_6 = true;
            if (level > 10) enemy_level_told_11 = true;
            if (level > 15) enemy_level_told_16 = true;
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "[Coaching] estado semeado @%.0fs: %zu eventos, %zu players", game_time,
                  element_count(events), element_count(players));
    dbg_log(line);
}

void CoachingService::send_team_composition(json const& players, double game_time) {
    if (self_champ.empty() || self_team.empty() || !players.is_array() || players.size() != 10) return;
    if (!(game_time >= 0 && game_time < 60)) return;
    json allies = json::array();
    json opponents = json::array();
    json const* me = find_self(players);
    for (json const& p : players) {
        std::string const champ = str(p, "championName");
        std::string const team = str(p, "team");
        std::string const role = player_role(p);
        // The local player is left out by who they are: an enemy on the same
        // champion is still an opponent.
        if (champ.empty() || team.empty() || &p == me || (!me && champ == self_champ)) continue;
        json entry = {{"champ", champ}};
        if (!role.empty()) entry["role"] = role;
        (team == self_team ? allies : opponents).push_back(std::move(entry));
    }
    if (allies.empty() || opponents.empty()) return;
    pregame_sent = true;
    std::string const self_role_word = lcu_position_to_role(self_role);
    json pregame = {
        {"kind", "PREGAME"}, {"selfChamp", self_champ}, {"allies", allies}, {"opponents", opponents}, {"queueId", 0}};
    if (!self_role_word.empty()) pregame["selfRole"] = self_role_word;
    post_envelope_async(std::move(pregame), nullptr);
    if (self_role_word.empty()) return;
    std::string const tier = effective_pre_game_tier();
    for (json const& opp : opponents) {
        std::string const champ = opp.value("champ", "");
        std::string const role = opp.value("role", "");
        if (champ.empty() || role.empty() || role != self_role_word) continue;
        json profile = {{"kind", "LANE_OPPONENT_PROFILE"},
                        {"oppChamp", champ},
                        {"oppRole", role},
                        {"selfChamp", self_champ},
                        {"selfRole", self_role_word}};
        if (!tier.empty()) profile["tier"] = tier;
        post_envelope_async(std::move(profile), nullptr);
    }
}

void CoachingService::visibility_baseline(json const& players, double game_time) {
    if (!players.is_array()) return;
    for (json const& p : players) {
        std::string const name = str(p, "championName");
        if (name.empty() || str(p, "team") == self_team) continue;
        VisibilityState& v = enemy_visibility[player_key(p)];
        v.state_hash = canonical_player_hash(p);
        v.changed_at = game_time;
        v.is_dead = flag(p, "isDead");
        v.is_jungler = is_jungler_player(p);
    }
}

void CoachingService::track_self_state(json const& active_player, json const& players, double game_time) {
    bool dead = false;
    if (!self_champ.empty()) {
        if (json const* me = find_self(players)) dead = flag(*me, "isDead");
    }
    if (dead && !self_dead.load()) self_death_count.fetch_add(1);
    if (!dead && self_dead.load()) self_respawned_at = game_time;
    self_dead.exchange(dead);
    double hp = num(sub(active_player, "championStats"), "currentHealth");
    if (self_last_health >= 0 && hp < self_last_health - 1.0) {
        if (dead) {
            hp = -1;
        } else {
            self_last_damage_time = game_time;
            self_last_damage_ms.store(now_ms());
        }
    } else if (dead) {
        hp = -1;
    }
    self_last_health = hp;
}

}  // namespace yonu
