// The snapshot pipeline, the per-match reset and the lookups and helpers the
// detectors share.
#include <gtest/gtest.h>

#include "coaching/replay_support.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

TEST(CoachingPipeline, GameTimeRegressOfMoreThanFiveSecondsResetsAndSeedsTheNewMatch) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    b.kill("Zed", "Ahri", {}, 280);
    ASSERT_TRUE(h.feed(b.at(300)));
    EXPECT_EQ(h.svc->self_champ, "Ahri");
    ASSERT_TRUE(h.feed(b.at(296)));
    EXPECT_EQ(h.sandbox.count("gameTime regrediu"), 0);
    ASSERT_TRUE(h.feed(b.at(300)));

    // A new match: its first snapshot is seeded, so the kill already listed stays silent.
    h.svc->lane_intro_done = false;
    auto fresh = SnapshotBuilder::lobby();
    fresh.kill("Ahri", "Zed", {}, 200);
    ASSERT_TRUE(h.feed(fresh.at(294)));
    EXPECT_TRUE(h.sandbox.has("[Coaching] gameTime regrediu 300s -> 294s — partida nova, reset"));
    EXPECT_FALSE(h.svc->needs_seed);
    EXPECT_EQ(h.sandbox.count("[Coaching] estado semeado @"), 2);
    EXPECT_TRUE(h.svc->lane_intro_done) << "seeded past 95 s";
    EXPECT_EQ(h.svc->combat_event_ids, std::set<int32_t>{0});
    ASSERT_TRUE(h.feed(fresh.at(300)));
    EXPECT_EQ(h.count("SELF_KILL"), 0);
    EXPECT_EQ(h.count("SELF_DEATH"), 0);
    // The team and role survive the reset; the champion is found again.
    EXPECT_EQ(h.svc->self_team, "ORDER");
    EXPECT_EQ(h.svc->self_champ, "Ahri");
}

TEST(CoachingPipeline, FirstSnapshotLateInTheMatchSeedsEventsAndLevelFlags) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    b.kill("Zed", "Ahri", {}, 650)
        .event({{"EventName", "DragonKill"}, {"KillerName", "Vi#BR1"}, {"DragonType", "Fire"}, {"EventTime", 600.0}})
        .event({{"EventName", "FirstBlood"}, {"Recipient", "Zed#BR1"}});
    for (char const* c : {"Darius", "Vi", "Zed", "Caitlyn", "Lux"}) b.level(c, 12);
    ASSERT_TRUE(h.feed(b.at(700)));
    ASSERT_TRUE(h.feed(b.at(710)));
    for (char const* kind : {"SELF_DEATH", "OBJECTIVE_KILLED", "FIRST_BLOOD_ENEMY", "TEAMFIGHT_RESULT"})
        EXPECT_EQ(h.count(kind), 0) << kind;
    EXPECT_TRUE(h.svc->enemy_level_told_6);
    EXPECT_TRUE(h.svc->enemy_level_told_11);
    EXPECT_FALSE(h.svc->enemy_level_told_16);
    EXPECT_TRUE(h.svc->lane_intro_done);
    EXPECT_TRUE(h.svc->streak_primed);
    EXPECT_TRUE(h.sandbox.has("[Coaching] estado semeado @700s: 3 eventos, 10 players"));
    // The seeded dragon still runs its timer.
    EXPECT_DOUBLE_EQ(h.svc->objective_timers["DRAGON"].next_spawn, 900);
}

TEST(CoachingPipeline, PregameIsSentOnceForTenChampionsWithinTheFirstMinute) {
    struct Case {
        double t;
        bool ninth_only;
        int pregames;
    };
    for (Case c : {Case{10, false, 1}, Case{59.9, false, 1}, Case{60, false, 0}, Case{10, true, 0}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        if (c.ninth_only) b.doc()["allPlayers"].erase(9);
        // Units that are not champions never count as players.
        b.doc()["allPlayers"].push_back({{"championName", "SRU_ChaosMinionMelee"}, {"team", "CHAOS"}});
        b.doc()["allPlayers"].push_back({{"championName", "WardCorruption"}, {"team", "CHAOS"}});
        ASSERT_TRUE(h.feed(b.at(c.t)));
        ASSERT_TRUE(h.feed(b.at(c.t)));
        EXPECT_EQ(h.count("PREGAME"), c.pregames) << c.t;
        if (c.pregames == 1) {
            json const p = h.of_kind("PREGAME")[0];
            EXPECT_EQ(p["selfChamp"], "Ahri");
            EXPECT_EQ(p["selfRole"], "MID");
            EXPECT_EQ(p["queueId"], 0);
            EXPECT_EQ(p["allies"].size(), 4u);
            EXPECT_EQ(p["opponents"][2], json({{"champ", "Zed"}, {"role", "MID"}}));
            auto profiles = h.of_kind("LANE_OPPONENT_PROFILE");
            ASSERT_EQ(profiles.size(), 1u);
            EXPECT_EQ(profiles[0], json({{"kind", "LANE_OPPONENT_PROFILE"},
                                         {"oppChamp", "Zed"},
                                         {"oppRole", "MID"},
                                         {"selfChamp", "Ahri"},
                                         {"selfRole", "MID"}}));
        }
    }
}

TEST(CoachingPipeline, SelfResolutionCorrectsTeamAndRoleFromTheLiveData) {
    AnalysisHarness h;
    h.identity("CHAOS", "TOP");
    auto b = SnapshotBuilder::lobby();
    b.doc()["activePlayer"]["summonerName"] = "";
    ASSERT_TRUE(h.feed(b.at(5)));
    EXPECT_EQ(h.svc->self_champ, "Ahri");
    EXPECT_TRUE(h.sandbox.has(
        "[Coaching] self_champ resolved via Live Client: 'Ahri' (active_name='' active_riot_id='Ana#BR1')"));
    EXPECT_TRUE(h.sandbox.has("[Coaching] self_team corrigido via Live Client: CHAOS -> ORDER"));
    EXPECT_TRUE(h.sandbox.has("[Coaching] self_role corrigido via Live Client: TOP -> MID"));
    std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
    EXPECT_EQ(h.svc->self_shared.team, "ORDER");
    EXPECT_EQ(h.svc->self_shared.champ, "Ahri");
}

TEST(CoachingPipeline, ResetClearsTheMatchAndKeepsTheService) {
    AnalysisHarness h;
    h.identity();
    h.svc->capture_pre_game_ranked_snapshot("RANKED_SOLO_5x5", "GOLD", "II", 40);
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(100)));
    h.svc->combat_buffer.push_back({});
    h.svc->objective_timers["BARON"].killed = true;
    h.svc->enemy_turrets_standing = {1, 2, 3};
    h.svc->total_deaths = 4;
    h.meta({{"firstItemBenchSec", 600}, {"laneKillWindowSec", {{"fromSec", 150}, {"toSec", 240}}}});
    h.svc->reset_game_state();
    EXPECT_TRUE(h.svc->needs_seed);
    EXPECT_TRUE(h.svc->combat_buffer.empty());
    EXPECT_TRUE(h.svc->objective_timers.empty());
    EXPECT_EQ(h.svc->enemy_turrets_standing, (std::array<int32_t, 3>{3, 3, 3}));
    EXPECT_EQ(h.svc->total_deaths, 0);
    EXPECT_EQ(h.svc->turret_defense_kill_time, -1);
    EXPECT_TRUE(h.svc->self_champ.empty());
    EXPECT_EQ(h.svc->self_team, "ORDER");
    EXPECT_EQ(h.svc->tier_bucket(), 1);
    std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
    EXPECT_EQ(h.svc->first_item_bench_sec, -1);
    EXPECT_EQ(h.svc->lane_kill_window_from, 0);
}

TEST(CoachingPipeline, HostileValuesCostOnlyTheirSnapshot) {
    struct Case {
        char const* what;
        std::function<void(SnapshotBuilder&)> spoil;
        bool skipped;
    };
    std::vector<Case> const cases = {
        {"level as text", [](SnapshotBuilder& b) { b.player("Zed")["level"] = "x"; }, true},
        {"item that is not an object", [](SnapshotBuilder& b) { b.player("Zed")["items"] = json::array({7}); }, true},
        {"huge price", [](SnapshotBuilder& b) { b.items("Zed", {3031}).player("Zed")["items"][0]["price"] = 2e9; },
         false},
        {"level 1e300", [](SnapshotBuilder& b) { b.player("Zed")["level"] = 1e300; }, false},
        {"negative huge score", [](SnapshotBuilder& b) { b.player("Zed")["scores"]["kills"] = -1e300; }, false},
        {"event that is not an object", [](SnapshotBuilder& b) { b.doc()["events"]["Events"].push_back("boom"); },
         true},
    };
    for (auto const& c : cases) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(100)));
        c.spoil(b);
        EXPECT_EQ(!h.feed(b.at(200)), c.skipped) << c.what;
        // The polling loop goes on: the next document is analysed.
        auto clean = SnapshotBuilder::lobby();
        EXPECT_TRUE(h.feed(clean.at(210))) << c.what;
        EXPECT_DOUBLE_EQ(h.svc->current_game_time.load(), 210) << c.what;
    }
}

TEST(CoachingLookups, CanonicalHashCombatResourcesAndTierBuckets) {
    json const p = {{"level", 7},
                    {"items", json::array({{{"itemID", 1055}}, {{"itemID", 2003}}})},
                    {"scores", {{"kills", 3}, {"deaths", 1}, {"assists", 4}, {"creepScore", 87}, {"wardScore", 12.5}}},
                    {"isDead", false}};
    EXPECT_EQ(CoachingService::canonical_player_hash(p), "7|1055,2003,|3/1/4|87|12.5|0");
    EXPECT_EQ(CoachingService::canonical_player_hash({{"level", 1}}), "1||0/0/0|0|0|0");
    EXPECT_EQ(
        CoachingService::canonical_player_hash({{"level", 2}, {"scores", {{"wardScore", 12.0}}}, {"isDead", true}}),
        "2||0/0/0|0|12|1");

    auto stats = [](double hp, double max, char const* type, double rv, double rmax) {
        return json{{"championStats",
                     {{"currentHealth", hp},
                      {"maxHealth", max},
                      {"resourceType", type},
                      {"resourceValue", rv},
                      {"resourceMax", rmax}}}};
    };
    EXPECT_FALSE(has_combat_resources(stats(400, 1000, "MANA", 500, 500)));
    EXPECT_TRUE(has_combat_resources(stats(1000, 1000, "ENERGY", 0, 200)));
    EXPECT_TRUE(has_combat_resources(stats(1000, 1000, "MANA", 0, 0)));
    EXPECT_FALSE(has_combat_resources(stats(1000, 1000, "MANA", 100, 500)));
    EXPECT_FALSE(has_combat_resources(json::object()));

    struct Tier {
        std::vector<std::pair<char const*, char const*>> queues;
        int bucket;
    };
    for (auto const& c : {Tier{{{"RANKED_FLEX_SR", "GOLD"}}, 1}, Tier{{}, -1},
                          Tier{{{"RANKED_SOLO_5x5", "NONE"}, {"RANKED_FLEX_SR", "DIAMOND"}}, 3},
                          Tier{{{"RANKED_SOLO_5x5", "IRON"}, {"RANKED_FLEX_SR", "DIAMOND"}}, 0},
                          Tier{{{"RANKED_SOLO_5x5", "EMERALD"}}, 2}, Tier{{{"RANKED_SOLO_5x5", "UNRANKED"}}, -1}}) {
        AnalysisHarness h;
        for (auto const& [queue, tier] : c.queues) h.svc->capture_pre_game_ranked_snapshot(queue, tier, "I", 0);
        EXPECT_EQ(h.svc->tier_bucket(), c.bucket);
    }
}

TEST(CoachingLookups, RiotNameLookupFoldsAsciiOnlyAndLogsItsMiss) {
    testing::CoachingSandbox sandbox;
    json const players = json::array({
        {{"riotId", "Ana#BR1"}, {"summonerName", "Ana"}, {"riotIdGameName", "Ana"}, {"riotIdTagLine", "BR1"}},
        {{"riotId", ""}, {"summonerName", "ana"}, {"riotIdGameName", "Bia"}, {"riotIdTagLine", "BR1"}},
        {{"riotId", "Ção#BR1"}, {"summonerName", ""}, {"riotIdGameName", "Ção"}, {"riotIdTagLine", "BR1"}},
        {{"riotId", "X#1"}, {"summonerName", "Bia"}},
        {{"riotId", "Y#1"}},
    });
    EXPECT_EQ(find_player_by_riot_name(players, "ana#br1"), &players[0]);
    // First pass wins over a game name matched in the second pass.
    EXPECT_EQ(find_player_by_riot_name(players, "BIA"), &players[3]);
    EXPECT_EQ(find_player_by_riot_name(players, "Ção#bR1"), &players[2]);
    EXPECT_EQ(find_player_by_riot_name(players, "ção#BR1"), nullptr) << "only A-Z fold";
    EXPECT_TRUE(
        sandbox.has("[Coaching] find_player_by_riot_name MISS name='ção#BR1' candidates=[{rid='Ana#BR1' "
                    "sn='Ana' g#t='Ana#BR1'} {rid='' sn='ana' g#t='Bia#BR1'} {rid='Ção#BR1' sn='' "
                    "g#t='Ção#BR1'} {rid='X#1' sn='Bia' g#t='#'} ...]"));
    EXPECT_EQ(find_player_by_riot_name(players, ""), nullptr);
    EXPECT_EQ(dump_player_candidates(json::array({players[0]})),
              "candidates=[{rid='Ana#BR1' sn='Ana' g#t='Ana#BR1'} ]");
    EXPECT_EQ(dump_player_candidates(nullptr), "candidates=[]");

    json const lane = json::array({{{"team", "ORDER"}, {"position", "MIDDLE"}},
                                   {{"team", ""}, {"position", "MIDDLE"}},
                                   {{"team", "CHAOS"}, {"position", "MIDDLE"}, {"championName", "Zed"}}});
    EXPECT_EQ(find_lane_opponent(lane, "ORDER", "MID"), &lane[2]);
    EXPECT_EQ(find_lane_opponent(lane, "", "MID"), nullptr);
    EXPECT_EQ(find_player_by_champ(lane, "zed"), nullptr);
    EXPECT_TRUE(
        is_jungler_player({{"position", ""}, {"summonerSpells", {{"summonerSpellTwo", {{"displayName", "Smite"}}}}}}));
    EXPECT_FALSE(is_jungler_player({{"position", "jungle"}}));
    // A Portuguese client calls Smite "Golpear"; the raw name is the same in every language.
    auto spells = [](json one, json two) {
        return json{{"position", "NONE"}, {"summonerSpells", {{"summonerSpellOne", one}, {"summonerSpellTwo", two}}}};
    };
    json const flash = {{"displayName", "Flash"},
                        {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerFlash_DisplayName"}};
    EXPECT_TRUE(
        is_jungler_player(spells(flash, {{"displayName", "Golpear"},
                                         {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerSmite_DisplayName"}})));
    EXPECT_TRUE(is_jungler_player(
        spells({{"displayName", "Golpear Desafiador"}, {"rawDisplayName", "S5_SummonerSmitePlayerGanker"}}, flash)));
    EXPECT_FALSE(is_jungler_player(spells(flash, {{"displayName", "Golpear"}, {"rawDisplayName", 7}})));
    EXPECT_FALSE(is_jungler_player(spells(flash, {{"displayName", "Incendiar"}, {"rawDisplayName", "SummonerDot"}})));
    EXPECT_THROW(is_jungler_player(json(3)), json::type_error);
    for (auto const& [in, out] : std::vector<std::pair<char const*, char const*>>{{"MIDDLE", "MID"},
                                                                                  {"BOTTOM", "ADC"},
                                                                                  {"UTILITY", "SUPPORT"},
                                                                                  {"TOP", "TOP"},
                                                                                  {"middle", "middle"},
                                                                                  {"", ""}})
        EXPECT_EQ(lcu_position_to_role(in), out);
}

TEST(CoachingLookups, BuildingNamesInBothForms) {
    struct Case {
        char const* name;
        char const* team;
        int lane;
        int number;
        bool enemy;
    };
    for (Case c :
         // Older names: the lane letters L, C, R are the top, middle and
         // bottom lanes for both teams.
         {Case{"Turret_T2_L_03_A", "ORDER", 0, 3, true}, Case{"Turret_T1_R_01_A", "CHAOS", 2, 1, true},
          Case{"Turret_T1_C_05_A", "ORDER", 1, 5, false}, Case{"Barracks_T1_L1", "CHAOS", 0, 0, true},
          Case{"Turret_TChaos_L1_P3_0", "ORDER", 1, 5, true}, Case{"Turret_TOrder_L2_P4_1", "ORDER", 0, 1, false},
          Case{"Turret_T2_R_03_A", "ORDER", 2, 3, true}, Case{"Turret_T2_R_03_A", "CHAOS", 2, 3, false},
          Case{"Turret_T3_C_01", "ORDER", -1, 0, false}, Case{"Turret_T1_X_01", "CHAOS", -1, 0, true},
          Case{"Turret_T1_C_99999999999999999999", "", 1, 2147483647, false}, Case{"X", "ORDER", -1, 0, false},
          Case{"Turret_T", "ORDER", -1, 0, false},
          // Newer names: a three-digit team id, lanes counted from the bottom.
          Case{"Turret_T200_L1_P3_511845594", "ORDER", 1, 5, true}, Case{"Turret_T200_L0_P2_1", "CHAOS", 2, 4, false},
          Case{"Barracks_T200_L1", "ORDER", 1, 0, true}, Case{"Inhib_T100_L2_P1_2351107073", "CHAOS", 0, 3, true},
          Case{"Turret_T100_L1_P4_7", "CHAOS", 1, 1, true}, Case{"Turret_T200_X", "ORDER", -1, 0, true}}) {
        bool enemy = !c.enemy;
        int32_t number = -7;
        EXPECT_EQ(lane_index_from_building(c.name, c.team, enemy, &number), c.lane) << c.name;
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_EQ(enemy, c.enemy) << c.name << " " << c.team;
    }
}

TEST(CoachingLookups, EffectiveGoldAddsIn64BitsAndClamps) {
    json const p = {{"items", json::array({{{"price", 3100}}, {{"price", 1200}}})},
                    {"scores", {{"kills", 4}, {"deaths", 2}, {"assists", 6}, {"creepScore", 150}}}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(p, 900), 10940);
    EXPECT_EQ(CoachingService::estimate_effective_gold(json::object(), 10), 16);
    json hostile = {{"items", json::array({{{"price", 2e9}}, {{"price", 2e9}}})}, {"scores", {{"kills", 2147483647}}}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(hostile, 1e300), 2147483647);
    hostile = {{"scores", {{"deaths", 2147483647}}}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(hostile, 0), -2147483648LL);
    EXPECT_THROW(CoachingService::estimate_effective_gold({{"items", json::array({{{"price", "9"}}})}}, 0),
                 json::type_error);
}

}  // namespace
}  // namespace yonu
