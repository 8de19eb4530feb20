#pragma once
// The live-game analysis's state of one match, and the small lookups its
// detectors share. `CoachingService` inherits the state, so a per-match
// reset is one assignment of a fresh `CoachingMatchState`: whatever is added
// here is reset with the match without a second list to keep in step.
//
// Everything here is owned by the coaching polling thread; nothing in this
// struct is shared with another thread (the server windows, the lesson
// snapshot and the completed-item set stay in the service under
// `identity_mutex`).
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace yonu {

// One map objective: first spawn, respawn delay (0: it does not come back)
// and the warning leads in seconds (the list ends at the first value below 1).
struct RespawnRow {
    char const* name;
    double first_spawn;
    double respawn;
    std::array<int32_t, 3> warn_leads;
};

inline constexpr std::array<RespawnRow, 5> kRespawns = {{
    {"DRAGON", 300, 300, {60, 30, 0}},
    {"ELDER", 2100, 360, {60, 0, 0}},
    {"BARON", 1200, 360, {60, 30, 0}},
    {"HERALD", 900, 0, {0, 0, 0}},
    {"VOIDGRUBS", 300, 0, {0, 0, 0}},
}};

// Lanes of the per-lane arrays.
inline constexpr int kLaneTop = 0;
inline constexpr int kLaneMid = 1;
inline constexpr int kLaneBot = 2;

struct CoachingMatchState {
    struct VisibilityState {
        std::string state_hash;
        double changed_at = 0.0;
        bool warned = false;
        bool is_dead = false;
        bool is_jungler = false;
        int32_t missing_minutes_told = 0;
    };
    struct EnemyDeathState {
        bool was_dead = false;
        bool respawn_warned = false;
    };
    struct ObjectiveTimer {
        double next_spawn = 0.0;
        std::set<int32_t> warned_leads;
        bool killed = false;
    };
    struct BufferedKill {
        bool killer_is_self = false;
        bool victim_is_self = false;
        bool victim_is_ally = false;
        std::string victim_champ;
        std::string killer_champ;
        bool killer_is_lane_opponent = false;
        std::string killer_role;
        int32_t assister_count = 0;
        double event_time = 0.0;
        int32_t solo_deaths_by_killer = 0;
        std::vector<std::string> assister_champs;
        std::string victim_team;
        std::string killer_team;
        // Who they are (player_key): in One for All five players share a champion.
        std::string killer_key;
        std::string victim_key;
        std::vector<std::string> assister_keys;
    };
    struct TradeSample {
        double time = 0.0;
        double health = 0.0;
        double max_health = 0.0;
        int32_t kills = 0;
        int32_t deaths = 0;
    };
    struct ChartSample {
        double tSec = 0.0;
        int32_t selfLevel = 0;
        int32_t oppLevel = 0;
        int32_t selfGold = 0;
        int32_t oppGold = 0;
    };

    // Pipeline and seeding.
    // Who the local player is in the live list (the active player's names),
    // kept from the last snapshot that gave them: champion names repeat in a
    // mirror match, these do not.
    std::string self_active_name;
    std::string self_active_riot_id;
    // The document's map is the main map (map 11): objective timers, wards,
    // recalls, split pushers and turret plates only make sense there.
    bool main_map = true;
    bool pregame_sent = false;
    bool lane_intro_done = false;
    bool streak_primed = false;
    bool enemy_level_told_6 = false;
    bool enemy_level_told_11 = false;
    bool enemy_level_told_16 = false;
    // Both keyed by player_key: champion names repeat (a mirror match, One for All).
    std::unordered_map<std::string, VisibilityState> enemy_visibility;
    std::unordered_map<std::string, EnemyDeathState> enemy_deaths;

    // Objectives and structures.
    std::map<std::string, ObjectiveTimer> objective_timers;
    std::set<int32_t> objective_event_ids;
    double dragon_soul_time = 0.0;
    std::array<int32_t, 3> enemy_turrets_standing{3, 3, 3};
    std::array<double, 3> lane_pressure_until{0.0, 0.0, 0.0};
    std::map<std::string, int32_t> dragons_by_team;
    std::map<std::string, double> objective_killed_announced_at;

    // Combat intake.
    std::set<int32_t> combat_event_ids;
    std::vector<BufferedKill> combat_buffer;
    double combat_buffer_last_kill_time = 0.0;
    // By the killer's player_key.
    std::unordered_map<std::string, int32_t> solo_deaths_by_killer;
    int32_t pending_multikill_count = 0;
    double pending_multikill_time = 0.0;
    int32_t enemy_jungler_kills_seen = 0;
    int32_t lane_kills_seen = 0;
    double turret_defense_kill_time = -1.0;

    // Fight resolution and tilt.
    double last_teamfight_time = -1.0;
    std::vector<double> self_death_times;
    std::string last_self_killer_champ;
    std::string last_self_killer_key;
    double last_tilt_brake_time = -1.0;
    bool tilt_relief_sent = false;
    std::unordered_map<std::string, int32_t> deaths_by_jungler;
    int32_t deaths_in_lane_window = 0;
    int32_t total_deaths = 0;

    // Lane duel.
    std::vector<TradeSample> trade_samples;
    double last_trade_time = 0.0;
    double escape_since = -1.0;
    double escape_low_health = 0.0;
    double first6_at = 0.0;
    int32_t level_gap_told = 0;
    double last_lead_time = 0.0;
    int32_t gold_state_told = 0;
    int32_t level_lead_side = 0;
    int32_t gold_lead_side = 0;
    int32_t gold_gap_peak = 0;
    bool gold_closing_told = false;
    int32_t cs_lead_told = 0;
    double last_swing_time = 0.0;
    std::array<bool, 3> cs_marks_told{false, false, false};
    int32_t cs_last_raw = -1;
    double cs_last_change_time = -1.0;
    double cs_seconds_per_10 = -1.0;
    int32_t cs_at_10 = -1;
    int32_t cs_at_15 = -1;
    int32_t opponent_last_level = 0;
    std::array<double, 19> opponent_level_time{};
    int32_t opponent_cs_at_level5 = -1;
    std::array<double, 3> recall_suggested_at{0.0, 0.0, 0.0};  // hp, mana, gold
    int32_t recall_gold_at_suggest = -1;
    // Game time the local player was last seen alive again after a death.
    double self_respawned_at = -1.0;
    bool lane_kill_done = false;

    // Map awareness and the enemy jungler.
    double last_map_dark_time = 0.0;
    bool map_dark_active = false;
    double last_ward_tick_time = 0.0;
    double last_ward_score = -1.0;
    double ward_score_changed_at = 0.0;
    double last_minimap_tick_time = 0.0;
    std::string enemy_jungler_champ;
    // The enemy jungler's player_key, set with the champion.
    std::string enemy_jungler_key;
    bool jungler_profile_sent = false;
    bool gank_imminent_done = false;

    // Items and build.
    std::unordered_map<std::string, std::set<int32_t>> items_by_champ;
    bool first_completed_sent = false;
    bool first_item_late_done = false;
    bool trinket_swap_done = false;
    int32_t build_last_gold = -1;
    uint64_t build_last_items_hash = 0;
    double build_last_time = -1.0;

    // Advantage chart, live profile and lesson.
    std::vector<ChartSample> chart_samples;
    double chart_last_time = 0.0;
    int32_t chart_last_self_level = 0;
    int32_t chart_last_opp_level = 0;
    int32_t live_profile_pass = 0;
    double lesson_refreshed_at = 0.0;
    std::string lane_opponent_champ;
    // The local player's deaths by the game's own count at the last lesson refresh.
    int32_t lesson_self_deaths = -1;
    // Who plays in this match (sorted player keys), to know the match again
    // after a reconnect.
    std::string match_roster;
};

// ---- Player lookups (read-only references into the list passed in) -------------
nlohmann::json const* find_player_by_riot_name(nlohmann::json const& players, std::string const& name);
// The same lookup, but a display name that two players share picks the one
// whose team is `team` (or, with `other_team` set, the one whose team is not);
// with no team to go by such a name finds nobody.
nlohmann::json const* find_player_by_riot_name_on(nlohmann::json const& players, std::string const& name,
                                                  std::string const& team, bool other_team);
std::string dump_player_candidates(nlohmann::json const& players);
nlohmann::json const* find_player_by_champ(nlohmann::json const& players, std::string const& champ);
bool is_jungler_player(nlohmann::json const& player);
nlohmann::json const* find_lane_opponent(nlohmann::json const& players, std::string const& team,
                                         std::string const& role);
std::string lcu_position_to_role(std::string const& position);
// Whether a role word names a lane role ("TOP", "JUNGLE", "MID", "ADC",
// "SUPPORT", or the game's own position words): "NONE" and "" do not.
bool is_lane_role(std::string const& role);
// A player's role from its "position", empty when that names no role.
std::string player_role(nlohmann::json const& player);
// A key that tells two players apart even on the same champion.
std::string player_key(nlohmann::json const& player);
// The player whose player_key is `key`; null for an empty key or no match.
nlohmann::json const* find_player_by_key(nlohmann::json const& players, std::string const& key);

// ---- Shared helpers of the detectors -------------------------------------------
bool is_likely_champion_name(std::string const& name);
bool has_combat_resources(nlohmann::json const& active_player);
// The shop cost of an item with its components, 0 when unknown.
int32_t item_full_cost(int32_t item_id);
// Lane index (0 TOP, 1 MID, 2 BOT, -1 none) of a building name; `enemy` tells
// whether it belongs to the team other than `team`, `number` its number.
int32_t lane_index_from_building(std::string const& name, std::string const& team, bool& enemy,
                                 int32_t* number = nullptr);

}  // namespace yonu
