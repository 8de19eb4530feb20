// The entry of each live snapshot into the analysis and the per-match reset.
// The live-game analysis adds its steps (self resolution, seeding, team
// composition and the detectors) at the marked places.
#include <algorithm>
#include <cstdio>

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
    // What the lesson knows of the match being left, in case it goes on.
    if (!match_roster.empty()) {
        CarriedLesson c;
        c.roster = match_roster;
        c.game_time = last_game_time;
        c.total_deaths = total_deaths;
        c.deaths_in_lane_window = deaths_in_lane_window;
        c.deaths_by_jungler = deaths_by_jungler;
        c.self_death_times = self_death_times;
        c.cs_at_10 = cs_at_10;
        c.cs_at_15 = cs_at_15;
        c.cs_marks_told = cs_marks_told;
        c.lane_opponent_champ = lane_opponent_champ;
        c.enemy_jungler_champ = enemy_jungler_champ;
        c.jungler_profile_sent = jungler_profile_sent;
        c.first_completed_sent = first_completed_sent;
        c.live_profile_pass = live_profile_pass;
        {
            std::lock_guard<std::mutex> lock(identity_mutex);
            c.first_item_bench_sec = first_item_bench_sec;
            c.lane_kill_window_from = lane_kill_window_from;
            c.lane_kill_window_to = lane_kill_window_to;
            c.gank_window_from = gank_window_from;
            c.gank_window_to = gank_window_to;
        }
        carried_lesson = std::move(c);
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

void CoachingService::resume_carried_lesson(double game_time) {
    if (!carried_lesson || match_roster.empty()) return;
    CarriedLesson c = std::move(*carried_lesson);
    carried_lesson.reset();
    // The same players and a game time that went on: the game came back
    // after a disconnect or a restart of the coach, not a new match.
    if (c.roster != match_roster || game_time + 5.0 < c.game_time) return;
    total_deaths = c.total_deaths;
    deaths_in_lane_window = c.deaths_in_lane_window;
    deaths_by_jungler = std::move(c.deaths_by_jungler);
    self_death_times = std::move(c.self_death_times);
    cs_at_10 = c.cs_at_10;
    cs_at_15 = c.cs_at_15;
    for (std::size_t i = 0; i < cs_marks_told.size(); ++i) cs_marks_told[i] = cs_marks_told[i] || c.cs_marks_told[i];
    if (lane_opponent_champ.empty()) lane_opponent_champ = std::move(c.lane_opponent_champ);
    if (enemy_jungler_champ.empty()) enemy_jungler_champ = std::move(c.enemy_jungler_champ);
    jungler_profile_sent = jungler_profile_sent || c.jungler_profile_sent;
    first_completed_sent = first_completed_sent || c.first_completed_sent;
    // The match's live profile was sent in its passes before the disconnect.
    live_profile_pass = std::max(live_profile_pass, c.live_profile_pass);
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
    char line[128];
    std::snprintf(line, sizeof line, "[Coaching] mesma partida após reconexão @%.0fs — lição retomada", game_time);
    dbg_log(line);
}

}  // namespace yonu
