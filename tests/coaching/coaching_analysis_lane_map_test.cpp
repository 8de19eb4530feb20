// The lane duel, map awareness, items and the outputs that are not spoken.
#include <gtest/gtest.h>

#include "coaching/replay_support.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

TEST(CoachingLane, TradeFavourableAndEscape) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    for (auto [t, hp] : std::vector<std::pair<double, double>>{{100, 1000}, {102, 1000}, {104, 650}})
        ASSERT_TRUE(h.feed(b.at(t).health(hp)));
    auto trades = h.of_kind("TRADE_FAVORABLE");
    ASSERT_EQ(trades.size(), 1u);
    EXPECT_DOUBLE_EQ(trades[0]["hpDeltaPct"].get<double>(), 0.35);
    EXPECT_EQ(trades[0]["killsDelta"], 0);

    AnalysisHarness e;
    e.identity();
    auto c = SnapshotBuilder::lobby();
    for (auto [t, hp] : std::vector<std::pair<double, double>>{
             {100, 1000}, {102, 1000}, {104, 150}, {106, 149}, {108, 148}, {112, 148}, {113, 148}})
        ASSERT_TRUE(e.feed(c.at(t).health(hp)));
    EXPECT_EQ(e.count("TRADE_FAVORABLE"), 0);
    auto escapes = e.of_kind("ESCAPE");
    ASSERT_EQ(escapes.size(), 1u) << "the watch restarted at 108 s";
    EXPECT_DOUBLE_EQ(escapes[0]["finalHpPct"].get<double>(), 0.148);
}

TEST(CoachingLane, CreepScoreChecksEstimateTheCreepsSinceTheLastChange) {
    struct Case {
        std::vector<std::pair<double, int>> samples;  // time, creep score
        int reported;
        int raw;
    };
    for (Case c : {Case{{{270, 30}, {290, 40}, {300, 40}}, 45, 40}, Case{{{280, 30}, {300, 30}}, 33, 30}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        for (auto [t, cs] : c.samples) ASSERT_TRUE(h.feed(b.at(t).cs("Ahri", cs)));
        auto checks = h.of_kind("CS_CHECK");
        ASSERT_EQ(checks.size(), 1u);
        EXPECT_EQ(checks[0]["minute"], 5);
        EXPECT_EQ(checks[0]["creepScore"], c.reported);
        EXPECT_EQ(checks[0]["creepScoreRaw"], c.raw);
        EXPECT_EQ(checks[0]["selfRole"], "MID");
    }
    AnalysisHarness late;
    late.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(late.feed(b.at(307).cs("Ahri", 40)));
    EXPECT_EQ(late.count("CS_CHECK"), 0);
    EXPECT_TRUE(late.svc->cs_marks_told[0]);
}

TEST(CoachingLane, EnemyLevelSixIsRetriedUntilTheGateQueuesIt) {
    AnalysisHarness h;
    h.identity();
    h.refusals["ENEMY_LEVEL6_SOON"] = 1;
    auto b = SnapshotBuilder::lobby();
    b.level("Zed", 3).cs("Zed", 10);
    ASSERT_TRUE(h.feed(b.at(300)));
    ASSERT_TRUE(h.feed(b.at(310).level("Zed", 4)));
    ASSERT_TRUE(h.feed(b.at(400).level("Zed", 5).cs("Zed", 30)));
    ASSERT_TRUE(h.feed(b.at(480).cs("Zed", 38)));
    ASSERT_TRUE(h.feed(b.at(481)));
    ASSERT_TRUE(h.feed(b.at(482)));
    auto warnings = h.of_kind("ENEMY_LEVEL6_SOON");
    ASSERT_EQ(warnings.size(), 2u) << "refused once, queued on the retry";
    EXPECT_NEAR(warnings[0]["etaSec"].get<double>(), 41.5, 0.05);
    EXPECT_EQ(warnings[0]["level"], 6);
    EXPECT_EQ(warnings[0]["enemyChamp"], "Zed");
    EXPECT_TRUE(h.svc->enemy_level_told_6);
}

TEST(CoachingLane, LaneKillWindowIsToldOnceJustBeforeItOpens) {
    AnalysisHarness h;
    h.identity();
    h.meta({{"laneKillWindowSec", {{"fromSec", 150}, {"toSec", 240}}}});
    auto b = SnapshotBuilder::lobby();
    for (double t : {100.0, 145.9, 146.0, 150.0}) ASSERT_TRUE(h.feed(b.at(t)));
    auto kills = h.of_kind("LANE_KILL_IMMINENT");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0], json({{"kind", "LANE_KILL_IMMINENT"},
                              {"oppChamp", "Zed"},
                              {"selfChamp", "Ahri"},
                              {"selfRole", "MID"},
                              {"oppRole", "MID"}}));
    EXPECT_TRUE(h.sandbox.has("[Coaching] LANE_KILL_IMMINENT @146s — Zed (janela 150-240s)"));
}

TEST(CoachingLane, GoldSwingsFlipAndClose) {
    struct Case {
        int self_first, opp_first, self_then, opp_then;
        std::vector<json> swings;
    };
    auto swing = [](char const* event, int value) {
        return json{{"kind", "LANE_SWING"}, {"selfChamp", "Ahri"}, {"opponentChamp", "Zed"},
                    {"metric", "gold"},     {"event", event},      {"value", value}};
    };
    for (Case c : {Case{1700, 1000, 1000, 1600, {swing("flip_opponent", 600)}},
                   Case{3000, 1000, 2200, 1000, {swing("closing_opponent", 800)}}, Case{3000, 1000, 2201, 1000, {}}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        b.level("Ahri", 3).level("Zed", 3);
        ASSERT_TRUE(h.feed(b.at(100).worth("Ahri", c.self_first).worth("Zed", c.opp_first)));
        // The opponent shows itself (its ward score moves) without changing its gold.
        b.player("Zed")["scores"]["wardScore"] = 1.0;
        ASSERT_TRUE(h.feed(b.at(170).worth("Ahri", c.self_then).worth("Zed", c.opp_then)));
        EXPECT_EQ(h.of_kind("LANE_SWING"), c.swings) << c.self_then;
    }
}

TEST(CoachingMap, JunglerSilenceSpottingAndMissingMinutes) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    for (double t : {60.0, 94.0, 95.0, 179.0, 180.0, 240.0, 300.0}) ASSERT_TRUE(h.feed(b.at(t)));
    auto gank = h.of_kind("GANK_WARNING");
    ASSERT_EQ(gank.size(), 1u);
    EXPECT_EQ(gank[0]["enemyChamp"], "Vi");
    EXPECT_EQ(gank[0]["silentForSec"], 35.0);
    std::vector<int> minutes;
    for (json const& m : h.of_kind("JUNGLER_MISSING")) minutes.push_back(m["minutes"]);
    EXPECT_EQ(minutes, (std::vector<int>{2, 4}));
    // Seen again after six whole minutes: spotted only.
    ASSERT_TRUE(h.feed(b.at(421).level("Vi", 9)));
    auto spotted = h.of_kind("JUNGLE_SPOTTED");
    ASSERT_EQ(spotted.size(), 1u);
    EXPECT_EQ(spotted[0]["silentForSec"], 361.0);
    EXPECT_EQ(spotted[0]["changedFields"], json({"composite"}));
    EXPECT_EQ(h.count("JUNGLER_MISSING"), 2);
    EXPECT_EQ(h.count("GANK_WARNING"), 1);
}

TEST(CoachingMap, MapDarkOnceWhileThreeStaySilent) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(60)));
    ASSERT_TRUE(h.feed(b.at(100).cs("Zed", 5).cs("Lux", 5)));
    ASSERT_TRUE(h.feed(b.at(110)));
    auto dark = h.of_kind("MAP_DARK");
    ASSERT_EQ(dark.size(), 1u);
    EXPECT_EQ(dark[0], json({{"kind", "MAP_DARK"}, {"missingCount", 3}, {"silentForSec", 30}}));
}

TEST(CoachingMap, MinimapTickRanksAMissingJunglerFirst) {
    AnalysisHarness h;
    h.identity("ORDER", "TOP");
    auto b = SnapshotBuilder::lobby("Garen");
    json const doc = b.build();
    h.svc->self_champ = "Garen";
    json const& players = doc["allPlayers"];
    h.svc->detect_minimap_tick(players, 100);
    // Kept per player (player_key), as the analysis keys them.
    auto key = [&](char const* champ) { return player_key(*find_player_by_champ(players, champ)); };
    h.svc->enemy_visibility[key("Vi")] = {"h", 153, false, false, true, 0};
    h.svc->enemy_visibility[key("Zed")] = {"h", -26, false, false, false, 0};
    h.svc->enemy_visibility[key("Darius")] = {"h", -500, false, false, false, 0};  // the own role is never named
    h.svc->detect_minimap_tick(players, 174);
    EXPECT_EQ(h.count("MINIMAP_TICK"), 0);
    h.svc->detect_minimap_tick(players, 175);
    auto ticks = h.of_kind("MINIMAP_TICK");
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(
        ticks[0],
        json({{"kind", "MINIMAP_TICK"}, {"reason", "jungler_missing"}, {"enemyChamp", "Vi"}, {"silentForSec", 22.0}}));
}

TEST(CoachingMap, LaneOpponentDeathAndRespawn) {
    for (auto [timer, told] : std::vector<std::pair<double, bool>>{{30, true}, {15, false}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(200)));
        ASSERT_TRUE(h.feed(b.at(210).dead("Zed", true, timer)));
        ASSERT_TRUE(h.feed(b.at(210 + timer - 9).dead("Zed", true, 9)));
        ASSERT_TRUE(h.feed(b.at(211 + timer - 9).dead("Zed", true, 8)));
        if (!told) {
            EXPECT_EQ(h.count("ENEMY_DEATH") + h.count("ENEMY_RESPAWNING"), 0);
            continue;
        }
        EXPECT_EQ(h.of_kind("ENEMY_DEATH"), std::vector<json>({{{"kind", "ENEMY_DEATH"},
                                                                {"enemyChamp", "Zed"},
                                                                {"respawnSec", 30},
                                                                {"respawnAtGameTime", 240.0},
                                                                {"isJungler", false},
                                                                {"role", "MID"}}}));
        EXPECT_EQ(h.of_kind("ENEMY_RESPAWNING"), std::vector<json>({{{"kind", "ENEMY_RESPAWNING"},
                                                                     {"enemyChamp", "Zed"},
                                                                     {"etaSec", 5},
                                                                     {"isJungler", false},
                                                                     {"role", "MID"}}}));
    }
}

TEST(CoachingItems, CompletedItemsComponentsAndTheFirstItem) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    b.items("Zed", {1055}).items("Ahri", {1056}).items("Darius", {1055}).items("Thresh", {3850});
    ASSERT_TRUE(h.feed(b.at(100)));
    EXPECT_EQ(h.count("ITEM_COMPLETED") + h.count("ENEMY_COMPONENT"), 0) << "first sighting";
    b.items("Zed", {1055, 1036, 999}).items("Ahri", {1056, 3157}).items("Darius", {1055, 3071});
    b.items("Thresh", {3850, 3033});
    ASSERT_TRUE(h.feed(b.at(700)));
    b.items("Ahri", {1056, 3157, 3089});
    ASSERT_TRUE(h.feed(b.at(800)));
    auto components = h.of_kind("ENEMY_COMPONENT");
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0]["itemId"], 1036);
    EXPECT_EQ(components[0]["isLaneOpponent"], true);
    auto completed = h.of_kind("ITEM_COMPLETED");
    ASSERT_EQ(completed.size(), 3u);
    EXPECT_EQ(completed[0]["byChamp"], "Ahri");
    EXPECT_EQ(completed[0]["firstCompleted"], true);
    EXPECT_EQ(completed[0]["selfRole"], "MID");
    EXPECT_EQ(completed[1]["byChamp"], "Thresh");
    EXPECT_EQ(completed[1]["byRole"], "SUPPORT");
    EXPECT_FALSE(completed[2].contains("firstCompleted"));
    EXPECT_TRUE(
        h.sandbox.has("[Coaching] item filtered: champ=Darius id=3071 self_champ='Ahri' lane_opp='Zed' "
                      "is_self=0 is_lane_opp=0 team_relevant=0"));
    EXPECT_EQ(h.triggers[0].context.is_null(), true);
    for (auto const& c : h.triggers)
        if (c.trigger["kind"] == "ITEM_COMPLETED") {
            EXPECT_EQ(c.context["allPlayers"].size(), 10u);
        }

    // A service list replaces the built-in one entirely.
    AnalysisHarness s;
    s.identity();
    s.apply_script({{"completedItems", {1036}}});
    auto c = SnapshotBuilder::lobby();
    c.items("Ahri", {1056});
    ASSERT_TRUE(s.feed(c.at(100)));
    ASSERT_TRUE(s.feed(c.at(110).items("Ahri", {1056, 3157, 1036})));
    auto only = s.of_kind("ITEM_COMPLETED");
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0]["itemId"], 1036);
}

TEST(CoachingItems, FirstItemLateAgainstTheBenchmark) {
    struct Case {
        std::vector<double> times;
        int told;
    };
    for (Case c : {Case{{400, 659, 700, 710}, 1}, Case{{900, 910}, 0}}) {
        AnalysisHarness h;
        h.identity();
        h.meta({{"firstItemBenchSec", 600}});
        auto b = SnapshotBuilder::lobby();
        for (double t : c.times) ASSERT_TRUE(h.feed(b.at(t)));
        EXPECT_EQ(h.count("FIRST_ITEM_LATE"), c.told);
        if (c.told) {
            EXPECT_EQ(h.of_kind("FIRST_ITEM_LATE")[0]["gameTimeSec"], 700.0);
        }
        EXPECT_TRUE(h.svc->first_item_late_done);
    }
}

TEST(CoachingItems, TrinketSwapFromTheLocalPlayersEntry) {
    for (auto [champ, role, suggested] :
         std::vector<std::tuple<char const*, char const*, char const*>>{{"Thresh", "SUPPORT", "RED"},
                                                                        {"LeeSin", "JUNGLE", "RED"},
                                                                        {"Garen", "TOP", "BLUE"},
                                                                        {"Ahri", "MID", "BLUE"}}) {
        AnalysisHarness h;
        h.identity("ORDER", role);
        auto b = SnapshotBuilder::lobby(champ);
        b.items(champ, {1055, 3340});
        ASSERT_TRUE(h.feed(b.at(600).level(champ, 8)));
        EXPECT_EQ(h.count("TRINKET_SWAP"), 0);
        ASSERT_TRUE(h.feed(b.at(610).level(champ, 9)));
        ASSERT_TRUE(h.feed(b.at(620)));
        auto swaps = h.of_kind("TRINKET_SWAP");
        ASSERT_EQ(swaps.size(), 1u) << champ;
        EXPECT_EQ(swaps[0], json({{"kind", "TRINKET_SWAP"},
                                  {"currentTrinket", "YELLOW"},
                                  {"suggestedTrinket", suggested},
                                  {"playstyle", "LANE"}}));
    }
}

TEST(CoachingItems, BuildSuggestionPushesOnItemsAndOnGoldEveryFourSeconds) {
    AnalysisHarness h;
    h.identity("ORDER", "UTILITY");
    auto b = SnapshotBuilder::lobby("Thresh");
    b.items("Thresh", {3850});
    ASSERT_TRUE(h.feed(b.at(100).gold(1400)));
    ASSERT_TRUE(h.feed(b.at(101).gold(1450)));
    ASSERT_TRUE(h.feed(b.at(102).gold(1500)));
    ASSERT_TRUE(h.feed(b.at(103.9).gold(1500)));
    ASSERT_TRUE(h.feed(b.at(104).gold(1500)));
    ASSERT_TRUE(h.feed(b.at(104.5).gold(1500).items("Thresh", {3850, 1001})));
    std::vector<double> times;
    for (auto const& c : h.builds) times.push_back(c.game_time);
    EXPECT_EQ(times, (std::vector<double>{100, 104, 104.5}));
    EXPECT_EQ(h.builds[0].trigger,
              json({{"selfChamp", "Thresh"}, {"role", "SUP"}, {"currentGold", 1400}, {"ownedItemIds", {3850}}}));
}

TEST(CoachingOutputs, ChartProfileAndLesson) {
    AnalysisHarness h;
    h.identity();
    h.svc->set_self_riot_id("", "");
    auto b = SnapshotBuilder::lobby();
    b.doc()["activePlayer"]["riotIdGameName"] = "";
    ASSERT_TRUE(h.feed(b.at(3)));
    EXPECT_TRUE(h.svc->lesson_snapshot.is_null());
    ASSERT_TRUE(h.feed(b.at(5)));
    {
        std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
        json const& lesson = h.svc->lesson_snapshot;
        EXPECT_EQ(lesson["gameDurationSec"], 5.0);
        EXPECT_EQ(lesson["deathsByJungler"], json::array());
        EXPECT_EQ(lesson["laneOpponentChamp"], "Zed");
        EXPECT_FALSE(lesson.contains("csAt10"));
    }
    for (double t : {19.0, 20.0, 44.0, 45.0, 46.0}) ASSERT_TRUE(h.feed(b.at(t)));
    std::vector<int> passes;
    for (json const& p : h.of_kind("LIVE_GAME_PROFILE")) {
        passes.push_back(p["passNumber"]);
        EXPECT_EQ(p["region"], "BR1");
        EXPECT_EQ(p["gameName"], "Ana");
        EXPECT_EQ(p["tagLine"], "BR1");
    }
    EXPECT_EQ(passes, (std::vector<int>{1, 2, 3}));

    // Chart: 60 s apart when a level changed, 90 s otherwise, at most 15 minutes kept.
    std::vector<double> sampled;
    for (int s = 60; s <= 1800; s += 30) {
        double const t = s;
        if (s % 120 == 0) b.level("Zed", std::min(18, s / 120));
        ASSERT_TRUE(h.feed(b.at(t)));
    }
    for (auto const& c : h.charts) sampled.push_back(c.game_time);
    ASSERT_GE(sampled.size(), 3u);
    EXPECT_EQ(sampled[0], 3) << "the first call with an opponent samples at once";
    json const last = h.charts.back().trigger;
    EXPECT_LE(last["samples"].size(), 16u);
    EXPECT_GE(last["samples"][0]["tSec"].get<double>(), last["generatedAtSec"].get<double>() - 900);
    EXPECT_EQ(last["opponentChamp"], "Zed");
}

}  // namespace
}  // namespace yonu
