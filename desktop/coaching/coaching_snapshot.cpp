// The entry of each live snapshot into the analysis and the per-match reset.
// The live-game analysis adds its steps (self resolution, seeding, team
// composition and the detectors) at the marked places.
#include <algorithm>
#include <cstdio>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"

namespace yonu {

using json = nlohmann::json;

void CoachingService::process_snapshot(json const& snapshot) {
    // The local player as the setters last stored it, stable for this snapshot.
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        self_team = self_shared.team;
        self_champ = self_shared.champ;
        self_role = self_shared.role;
        self_champion_id = self_shared.champion_id;
        item_catalogue_now = item_catalogue;
    }

    double game_time = 0.0;
    if (snapshot.is_object()) {
        auto gd = snapshot.find("gameData");
        if (gd != snapshot.end() && gd->is_object()) {
            auto gt = gd->find("gameTime");
            if (gt != gd->end()) game_time = gt->get<double>();
        }
    }

    static json const kEmptyArray = json::array();
    static json const kEmptyObject = json::object();
    json const* players = &kEmptyArray;
    json const* events = &kEmptyArray;
    json const* active_player = &kEmptyObject;
    if (snapshot.is_object()) {
        if (auto it = snapshot.find("allPlayers"); it != snapshot.end()) players = &*it;
        if (auto ev = snapshot.find("events"); ev != snapshot.end() && ev->is_object()) {
            if (auto it = ev->find("Events"); it != ev->end()) events = &*it;
        }
        if (auto it = snapshot.find("activePlayer"); it != snapshot.end()) active_player = &*it;
    }

    if (last_game_time >= 0 && last_game_time > game_time + 5.0) {
        char line[128];
        std::snprintf(line, sizeof line, "[Coaching] gameTime regrediu %.0fs -> %.0fs — partida nova, reset",
                      last_game_time, game_time);
        dbg_log(line);
        reset_game_state();
    }
    last_game_time = game_time;
    current_game_time.store(game_time);

    analyse_snapshot(snapshot, *players, *events, *active_player, game_time);
}

void CoachingService::reset_game_state() {
    // What the analysis knows of the match being left, in case it goes on.
    if (!match_roster.empty()) {
        CarriedMatch c;
        c.game_time = last_game_time;
        c.state = static_cast<CoachingMatchState const&>(*this);
        {
            std::lock_guard<std::mutex> lock(identity_mutex);
            c.first_item_bench_sec = first_item_bench_sec;
            c.lane_kill_window_from = lane_kill_window_from;
            c.lane_kill_window_to = lane_kill_window_to;
            c.gank_window_from = gank_window_from;
            c.gank_window_to = gank_window_to;
        }
        {
            std::lock_guard<std::mutex> lock(dedup_mutex);
            c.insight_dedup = insight_dedup;
        }
        carried_match = std::move(c);
    }
    needs_seed = true;
    last_game_time = -1.0;
    self_champ.clear();

    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        // The whole per-match analysis state at once, so a reset always
        // equals a fresh start; some of it is shared with the worker.
        static_cast<CoachingMatchState&>(*this) = CoachingMatchState{};
        self_shared.champ.clear();
        last_trigger_prio = 0;
        last_trigger_ms = 0;
        lesson_snapshot = nullptr;
        lane_kill_window_from = 0.0;
        lane_kill_window_to = 0.0;
        gank_window_from = 0.0;
        gank_window_to = 0.0;
        first_item_bench_sec = -1.0;
    }
    {
        std::lock_guard<std::mutex> lock(dedup_mutex);
        insight_dedup.clear();
    }
}

}  // namespace yonu

namespace yonu {

void CoachingService::resume_carried_match(json const& players, json const& events, json const& active_player,
                                           double game_time) {
    if (!carried_match || match_roster.empty()) return;
    CarriedMatch c = std::move(*carried_match);
    carried_match.reset();
    // The same players and a game time that went on: the game came back
    // after a disconnect or a restart of the coach, not a new match.
    if (c.state.match_roster != match_roster || game_time + 5.0 < c.game_time) return;

    // The match as it was, then what this snapshot shows instead of what the
    // last one before the break showed: who is dead, what each one holds,
    // who is in sight, and the events of the break, taken in silently as
    // when a match is joined late.
    CoachingMatchState seen = std::move(static_cast<CoachingMatchState&>(*this));
    static_cast<CoachingMatchState&>(*this) = std::move(c.state);
    self_active_name = std::move(seen.self_active_name);
    self_active_riot_id = std::move(seen.self_active_riot_id);
    main_map = seen.main_map;
    enemy_visibility = std::move(seen.enemy_visibility);
    for (auto const& [key, now] : seen.enemy_deaths) {
        EnemyDeathState& d = enemy_deaths[key];
        if (d.was_dead != now.was_dead) d.respawn_warned = false;
        d.was_dead = now.was_dead;
    }
    items_by_champ = std::move(seen.items_by_champ);
    pregame_sent = pregame_sent || seen.pregame_sent;
    lane_intro_done = lane_intro_done || seen.lane_intro_done;
    streak_primed = streak_primed || seen.streak_primed;
    enemy_level_told_6 = enemy_level_told_6 || seen.enemy_level_told_6;
    enemy_level_told_11 = enemy_level_told_11 || seen.enemy_level_told_11;
    enemy_level_told_16 = enemy_level_told_16 || seen.enemy_level_told_16;
    // Fights and trades in progress ended with the break.
    combat_buffer.clear();
    pending_multikill_count = 0;
    pending_multikill_time = 0.0;
    trade_samples.clear();
    escape_since = -1.0;
    cs_last_raw = -1;
    cs_last_change_time = -1.0;
    build_last_gold = -1;
    build_last_items_hash = 0;
    build_last_time = -1.0;
    detect_objective_killed(events, players, active_player, false);
    if (events.is_array()) {
        for (json const& e : events) {
            int32_t const id = analysis::i32(e, "EventID", -1);
            if (id >= 0) combat_event_ids.insert(id);
        }
    }
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        if (first_item_bench_sec < 0) first_item_bench_sec = c.first_item_bench_sec;
        if (lane_kill_window_from <= 0) {
            lane_kill_window_from = c.lane_kill_window_from;
            lane_kill_window_to = c.lane_kill_window_to;
        }
        if (gank_window_from <= 0) {
            gank_window_from = c.gank_window_from;
            gank_window_to = c.gank_window_to;
        }
    }
    {
        std::lock_guard<std::mutex> lock(dedup_mutex);
        for (auto& [key, until] : c.insight_dedup) insight_dedup.emplace(key, until);
    }
    char line[128];
    std::snprintf(line, sizeof line, "[Coaching] mesma partida após reconexão @%.0fs — estado retomado", game_time);
    dbg_log(line);
}

}  // namespace yonu
