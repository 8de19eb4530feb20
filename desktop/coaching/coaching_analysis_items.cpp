// Items and builds (completed items, the lane opponent's components, a late
// first item, the trinket swap and the build-suggestion feed), and the
// outputs that are not spoken: the lane advantage chart, the live game
// profile and the lesson snapshot kept for the post-game summary.
#include <algorithm>
#include <mutex>
#include <set>
#include <string>

#include "desktop/coaching/coaching_analysis_json.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"

namespace yonu {

using json = nlohmann::json;
using namespace analysis;

namespace {

constexpr int32_t kYellowTrinket = 3340;

std::set<int32_t> const& completed_item_filter() {
    static std::set<int32_t> const ids = {
        3001, 3003, 3006, 3009, 3011, 3024, 3026, 3030, 3031, 3033, 3035, 3036, 3040, 3041, 3042, 3044, 3046, 3050,
        3053, 3057, 3065, 3066, 3067, 3068, 3070, 3071, 3072, 3074, 3075, 3076, 3078, 3082, 3083, 3086, 3089, 3091,
        3094, 3100, 3102, 3105, 3107, 3108, 3109, 3110, 3111, 3115, 3116, 3117, 3119, 3123, 3124, 3133, 3134, 3135,
        3136, 3140, 3142, 3143, 3145, 3146, 3147, 3151, 3152, 3155, 3156, 3157, 3158, 3161, 3165, 3190, 3193, 3211,
        3222, 3285, 3504, 3508, 3742, 3748, 3801, 3802, 3812, 3814, 3877, 3916, 4005, 4628, 4629, 4633, 4636, 4637,
        4642, 4644, 4645, 6029, 6035, 6333, 6609, 6610, 6617, 6620, 6630, 6631, 6632, 6653, 6655, 6656, 6657, 6660,
        6664, 6671, 6672, 6673, 6675, 6676, 6677, 6691, 6692, 6694, 6695, 6701, 8001, 8020};
    return ids;
}

std::set<int32_t> const& team_relevant_items() {
    static std::set<int32_t> const ids = {3033, 3123, 6609, 3165, 6695, 3916};
    return ids;
}

std::string short_role(std::string const& role) {
    if (role == "JUNGLE") return "JNG";
    if (role == "SUPPORT" || role == "UTILITY") return "SUP";
    if (role == "MIDDLE") return "MID";
    if (role == "BOTTOM") return "ADC";
    return role;
}

void call_json_callback(std::mutex& m, CoachingService::JsonCallback const& cb_ref, json payload) {
    CoachingService::JsonCallback cb;
    {
        std::lock_guard<std::mutex> lock(m);
        cb = cb_ref;
    }
    if (cb) cb(std::move(payload));
}

}  // namespace

void CoachingService::detect_item_completed(json const& players, double t) {
    if (!players.is_array()) return;
    json const* opp = find_lane_opponent(players, self_team, self_role);
    std::string const opp_name = opp ? str(*opp, "championName") : std::string();
    std::set<int32_t> completed;
    bool completed_loaded = false;
    json const* me = find_self(players);
    for (json const& p : players) {
        std::string const buyer = str(p, "championName");
        if (buyer.empty()) continue;
        std::set<int32_t> current;
        for (json const& item : list(p, "items")) {
            int32_t const id = i32(item, "itemID");
            if (id != 0) current.insert(id);
        }
        // Each player's items apart, even two players on one champion.
        std::set<int32_t>& previous = items_by_champ[player_key(p)];
        if (previous.empty()) {
            previous = std::move(current);
            continue;
        }
        if (!completed_loaded) {
            std::lock_guard<std::mutex> lock(identity_mutex);
            completed = completed_item_ids;
            completed_loaded = true;
        }
        std::set<int32_t> const& completed_set = completed.empty() ? completed_item_filter() : completed;
        bool const is_self = !self_champ.empty() && me == &p;
        bool const is_opp = !opp_name.empty() && opp == &p;
        for (int32_t id : current) {
            if (previous.count(id)) continue;
            if (completed_set.count(id)) {
                bool const relevant = team_relevant_items().count(id) != 0;
                bool const passes = relevant || is_self || is_opp;
                std::string const line = std::string("[Coaching] item ") + (passes ? "passed" : "filtered") +
                                         ": champ=" + buyer + " id=" + std::to_string(id) + " self_champ='" +
                                         self_champ + "' lane_opp='" + opp_name + "' is_self=" + (is_self ? "1" : "0") +
                                         " is_lane_opp=" + (is_opp ? "1" : "0") +
                                         " team_relevant=" + (relevant ? "1" : "0");
                dbg_log(line.c_str());
                if (!passes) continue;
                std::string const team = str(p, "team");
                json trigger = {{"kind", "ITEM_COMPLETED"},
                                {"byChamp", buyer},
                                {"byTeam", team.empty() ? std::string("ORDER") : team},
                                {"itemId", id},
                                {"selfChamp", self_champ},
                                {"selfTeam", self_team.empty() ? std::string("ORDER") : self_team},
                                {"gameTimeSec", t}};
                if (std::string const role = player_role(p); !role.empty()) trigger["byRole"] = role;
                if (is_self && !first_completed_sent) {
                    trigger["firstCompleted"] = true;
                    if (std::string const role = lcu_position_to_role(self_role); !role.empty())
                        trigger["selfRole"] = role;
                    if (std::string const tier = effective_pre_game_tier(); !tier.empty()) trigger["tier"] = tier;
                    first_completed_sent = true;
                }
                post_envelope_async(std::move(trigger), json{{"allPlayers", players}});
            } else if (id > 1000 && is_opp && !is_consumable_or_trinket(id, item_catalogue_now.get())) {
                // A potion, a control ward or a trinket is no step of a build.
                post_envelope_async({{"kind", "ENEMY_COMPONENT"},
                                     {"enemyChamp", opp_name},
                                     {"itemId", id},
                                     {"isLaneOpponent", true},
                                     {"gameTimeSec", t}},
                                    nullptr);
            }
        }
        previous = std::move(current);
    }
}

void CoachingService::detect_first_item_late(json const& active_player, double t) {
    if (first_item_late_done || first_completed_sent) return;
    double bench = 0;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        bench = first_item_bench_sec;
    }
    if (bench <= 0 || t < bench + 60) return;
    first_item_late_done = true;
    if (t > bench + 240) return;
    json trigger = {{"kind", "FIRST_ITEM_LATE"}, {"gameTimeSec", t}, {"selfChamp", self_champ}};
    if (json const* gold = field(active_player, "currentGold")) trigger["currentGold"] = as_num(*gold);
    if (std::string const role = lcu_position_to_role(self_role); !role.empty()) trigger["selfRole"] = role;
    if (std::string const tier = effective_pre_game_tier(); !tier.empty()) trigger["tier"] = tier;
    post_envelope_async(std::move(trigger), nullptr);
}

void CoachingService::detect_trinket_swap(json const& active_player, json const& players) {
    if (trinket_swap_done || i32(active_player, "level") <= 8) return;
    // The live active player carries no item list: the local player's entry does.
    json const* me = find_self(players);
    if (!me) return;
    for (json const& item : list(*me, "items")) {
        if (i32(item, "itemID") != kYellowTrinket) continue;
        trinket_swap_done = true;
        std::string const role = short_role(self_role);
        post_envelope_async({{"kind", "TRINKET_SWAP"},
                             {"currentTrinket", "YELLOW"},
                             {"suggestedTrinket", role == "SUP" || role == "JNG" ? "RED" : "BLUE"},
                             {"playstyle", "LANE"}},
                            nullptr);
        return;
    }
}

void CoachingService::update_build_suggestion(json const& active_player, json const& players, double t) {
    if (self_champ.empty() || self_role.empty() || !active_player.is_object()) return;
    int32_t const gold = clamp_i32(num(active_player, "currentGold"));
    json owned = json::array();
    uint64_t hash = 0;
    if (json const* me = find_self(players)) {
        if (json const* items = field(*me, "items"); items && items->is_array()) {
            for (json const& item : *items) {
                int32_t const id = i32(item, "itemID");
                if (id <= 0) continue;
                owned.push_back(id);
                hash = hash * 31 + static_cast<uint64_t>(id);
            }
        }
    }
    int64_t const gold_change = static_cast<int64_t>(gold) - build_last_gold;
    if (build_last_time >= 0 && hash == build_last_items_hash &&
        ((gold_change > -100 && gold_change < 100) || t - build_last_time < 4))
        return;
    build_last_items_hash = hash;
    build_last_gold = gold;
    build_last_time = t;
    call_json_callback(callbacks_mutex, on_build,
                       {{"selfChamp", self_champ},
                        {"role", short_role(self_role)},
                        {"currentGold", gold},
                        {"ownedItemIds", std::move(owned)}});
}

void CoachingService::refresh_lesson_snapshot(json const& players, double t) {
    // The game's own count of the local player's deaths: it knows deaths to
    // turrets and minions too, and survives a reconnect. A new death refreshes
    // the lesson at once, so one in the last seconds of the game is not lost.
    json const* me = find_self(players);
    int32_t const self_deaths = me ? score(*me, "deaths") : -1;
    bool const new_death = lesson_self_deaths >= 0 && self_deaths > lesson_self_deaths;
    if (t - lesson_refreshed_at < 5 && !new_death) return;
    lesson_refreshed_at = t;
    lesson_self_deaths = self_deaths;
    if (json const* opp = find_lane_opponent(players, self_team, lcu_position_to_role(self_role)))
        lane_opponent_champ = str(*opp, "championName");
    double lane_from = 0;
    double gank_from = 0;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        lane_from = lane_kill_window_from;
        gank_from = gank_window_from;
    }
    json by_jungler = json::array();
    for (auto const& [champ, count] : deaths_by_jungler) by_jungler.push_back({{"champ", champ}, {"count", count}});
    json lesson = {{"totalDeaths", self_deaths >= 0 ? std::max(self_deaths, total_deaths) : total_deaths},
                   {"deathsInLaneWindow", deaths_in_lane_window},
                   {"gameDurationSec", t},
                   {"deathsByJungler", std::move(by_jungler)}};
    if (!lane_opponent_champ.empty()) lesson["laneOpponentChamp"] = lane_opponent_champ;
    if (lane_from > 0) lesson["laneWindowFromSec"] = lane_from;
    if (gank_from > 0) lesson["junglerWindowFromSec"] = gank_from;
    if (cs_at_10 >= 0) lesson["csAt10"] = cs_at_10;
    if (cs_at_15 >= 0) lesson["csAt15"] = cs_at_15;
    if (last_ward_score >= 0) lesson["wardScore"] = last_ward_score;
    if (std::string const role = lcu_position_to_role(self_role); !role.empty()) lesson["selfRole"] = role;
    if (std::string const tier = effective_pre_game_tier(); !tier.empty()) lesson["tier"] = tier;
    std::lock_guard<std::mutex> lock(identity_mutex);
    lesson_snapshot = std::move(lesson);
}

void CoachingService::detect_live_game_profile(double t, json const& players, json const& active_player,
                                               json const& game_data) {
    bool const due = (live_profile_pass == 0 && players.is_array() && players.size() >= 10) ||
                     (live_profile_pass == 1 && t >= 20) || (live_profile_pass == 2 && t >= 45);
    if (!due) return;
    ++live_profile_pass;
    json trigger = {{"kind", "LIVE_GAME_PROFILE"}, {"region", "BR1"}, {"passNumber", live_profile_pass}};
    std::string game_name;
    std::string tag_line;
    {
        std::lock_guard<std::mutex> lock(identity_mutex);
        game_name = self_game_name;
        tag_line = self_tag_line;
    }
    if (game_name.empty() && active_player.is_object()) {
        game_name = clean_riot_name(str(active_player, "riotIdGameName"));
        tag_line = clean_riot_name(str(active_player, "riotIdTagLine"));
        if (game_name.empty()) {
            RiotIdParts const parts = split_riot_id(str(active_player, "riotId"));
            if (!parts.tag_line.empty()) {
                game_name = parts.game_name;
                tag_line = parts.tag_line;
            }
        }
    }
    if (!game_name.empty() && !tag_line.empty()) {
        trigger["gameName"] = game_name;
        trigger["tagLine"] = tag_line;
    }
    json context = json::object();
    if (players.is_array()) context["allPlayers"] = players;
    if (active_player.is_object()) context["activePlayer"] = active_player;
    if (game_data.is_object()) context["gameData"] = game_data;
    post_envelope_async(std::move(trigger), std::move(context));
    std::string const line = "[Coaching] LIVE_GAME_PROFILE pass " + std::to_string(live_profile_pass) + " @ " +
                             std::to_string(clamp_i32(t)) + "s";
    dbg_log(line.c_str());
}

void CoachingService::update_advantage_chart(json const& active_player, json const& players, double t) {
    if (!(t - chart_last_time >= 60 || chart_samples.empty()) || self_team.empty() || self_role.empty()) return;
    json const* opp = find_lane_opponent(players, self_team, self_role);
    if (!opp) return;
    int32_t self_level = i32(active_player, "level");
    int32_t self_gold = 0;
    if (json const* me = find_self(players)) {
        if (self_level < 1) self_level = i32(*me, "level");
        self_gold = effective_gold(*me, t);
    }
    int32_t const opp_level = i32(*opp, "level");
    int32_t const opp_gold = effective_gold(*opp, t);
    if (!chart_samples.empty() && self_level == chart_last_self_level && opp_level == chart_last_opp_level &&
        t - chart_last_time < 90)
        return;
    chart_last_self_level = self_level;
    chart_last_opp_level = opp_level;
    chart_samples.push_back({t, self_level, opp_level, self_gold, opp_gold});
    chart_last_time = t;
    std::size_t old = 0;
    while (old < chart_samples.size() && t - chart_samples[old].tSec > 900) ++old;
    chart_samples.erase(chart_samples.begin(), chart_samples.begin() + static_cast<std::ptrdiff_t>(old));
    json samples = json::array();
    for (ChartSample const& s : chart_samples)
        samples.push_back({{"tSec", s.tSec},
                           {"selfLevel", s.selfLevel},
                           {"oppLevel", s.oppLevel},
                           {"selfGold", s.selfGold},
                           {"oppGold", s.oppGold}});
    call_json_callback(callbacks_mutex, on_chart,
                       {{"samples", std::move(samples)},
                        {"selfChamp", self_champ},
                        {"opponentChamp", str(*opp, "championName")},
                        {"generatedAtSec", t}});
}

}  // namespace yonu
