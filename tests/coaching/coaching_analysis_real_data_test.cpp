// The analysis on documents shaped as real games serve them: item prices as
// sent (a finished item lists only its combine cost), a mirror match,
// positions of "NONE", a mode on another map, a reconnect into the same
// match, display names two players share, respawns and a jungler's death.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "coaching/replay_support.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

TEST(CoachingRealData, AFinishedItemCountsAtItsShopCost) {
    // B. F. Sword, Pickaxe and Cloak (2775 spent) become an Infinity Edge
    // the game prices at 625: 3400 spent in all.
    json const parts = {{"items", json::array({{{"itemID", 1038}, {"price", 1300}},
                                               {{"itemID", 1037}, {"price", 875}},
                                               {{"itemID", 1018}, {"price", 600}},
                                               {{"itemID", 3340}, {"price", 0}}})}};
    json const finished = {
        {"items", json::array({{{"itemID", 3031}, {"price", 625}}, {{"itemID", 3340}, {"price", 0}}})}};
    EXPECT_EQ(CoachingService::estimate_effective_gold(parts, 0), 2775);
    EXPECT_EQ(CoachingService::estimate_effective_gold(finished, 0), 3400);
    // An item the shop table does not know counts at the price it comes with.
    EXPECT_EQ(
        CoachingService::estimate_effective_gold({{"items", json::array({{{"itemID", 999999}, {"price", 725}}})}}, 0),
        725);

    // Jinx (1125 ahead of Caitlyn) finishes the Infinity Edge: she is 1750
    // ahead now, not behind, and her chart line goes up by what she spent.
    AnalysisHarness h;
    h.identity("ORDER", "BOTTOM");
    auto b = SnapshotBuilder::lobby("Jinx");
    b.level("Jinx", 3).level("Caitlyn", 3);
    b.player("Jinx")["items"] = testing::items_as_listed({{1038, 1300}, {1037, 875}, {1018, 600}, {3340, 0}});
    b.player("Caitlyn")["items"] = testing::items_as_listed({{1038, 1300}, {1036, 350}, {3340, 0}});
    ASSERT_TRUE(h.feed(b.at(100)));
    b.player("Jinx")["items"] = testing::items_as_listed({{3031, 625}, {3340, 0}});
    b.player("Caitlyn")["scores"]["wardScore"] = 1.0;  // she shows herself
    ASSERT_TRUE(h.feed(b.at(170)));
    b.player("Caitlyn")["scores"]["wardScore"] = 2.0;
    ASSERT_TRUE(h.feed(b.at(190)));
    EXPECT_EQ(h.count("LANE_SWING"), 0);
    auto leads = h.of_kind("GOLD_LEAD_BIG");
    ASSERT_EQ(leads.size(), 1u);
    EXPECT_EQ(leads[0]["goldDelta"], 1750);
    ASSERT_FALSE(h.charts.empty());
    json const& samples = h.charts.back().trigger["samples"];
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0]["selfGold"], 2775 + 160);
    EXPECT_EQ(samples[1]["selfGold"], 3400 + 304);
    EXPECT_EQ(samples[1]["oppGold"], 1650 + 304);
}

// Ahri against Ahri in the middle lane; the local player is CHAOS's Ahri,
// listed after the enemy one.
SnapshotBuilder mirror_lobby() {
    auto b = SnapshotBuilder::lobby();
    json& p = b.player("Zed");
    p["championName"] = "Ahri";
    p["rawChampionName"] = "game_character_displayname_Ahri";
    b.self("Zed");  // the active player's names are Zed#BR1's
    return b;
}

TEST(CoachingRealData, InAMirrorMatchTheEnemyOnTheSameChampionIsNotTheLocalPlayer) {
    AnalysisHarness h;
    h.identity("CHAOS", "MIDDLE");
    auto b = mirror_lobby();
    json& enemy = b.doc()["allPlayers"][2];  // ORDER's Ahri, "Ana#BR1"
    json& self = b.doc()["allPlayers"][7];
    ASSERT_TRUE(h.feed(b.at(10)));
    // The enemy Ahri is in the composition and is the lane opponent.
    auto pregame = h.of_kind("PREGAME");
    ASSERT_EQ(pregame.size(), 1u);
    EXPECT_NE(std::find(pregame[0]["opponents"].begin(), pregame[0]["opponents"].end(),
                        json({{"champ", "Ahri"}, {"role", "MID"}})),
              pregame[0]["opponents"].end());
    auto profiles = h.of_kind("LANE_OPPONENT_PROFILE");
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0]["oppChamp"], "Ahri");

    self["items"] = testing::items_as_listed({{1056, 400}, {3340, 0}});
    enemy["items"] = testing::items_as_listed({{1056, 400}, {3340, 0}});
    ASSERT_TRUE(h.feed(b.at(100)));
    // The enemy Ahri's double kill on Darius and Vi.
    b.kill("Ahri", "Darius", {}, 108).kill("Ahri", "Vi", {}, 109);
    b.event({{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}, {"EventTime", 109.0}});
    b.dead("Darius", true, 20).dead("Vi", true, 20);
    ASSERT_TRUE(h.feed(b.at(110)));
    // Both finish an item: each is told once, as the buyer's.
    self["items"] = testing::items_as_listed({{3089, 1100}, {3340, 0}});
    enemy["items"] = testing::items_as_listed({{3157, 250}, {3340, 0}});
    ASSERT_TRUE(h.feed(b.at(120)));
    // The enemy Ahri dies; the local player lives.
    b.kill("Caitlyn", "Ahri", {}, 129);
    self["isDead"] = false;
    enemy["isDead"] = true;
    enemy["respawnTimer"] = 20.0;
    b.dead("Darius", false).dead("Vi", false);
    ASSERT_TRUE(h.feed(b.at(130)));
    EXPECT_FALSE(h.svc->self_dead.load());
    EXPECT_EQ(h.svc->self_death_count.load(), 0);
    enemy["isDead"] = false;
    for (int t = 140; t <= 300; t += 10) {
        self["scores"]["creepScore"] = t / 10;
        enemy["scores"]["creepScore"] = t / 5;
        ASSERT_TRUE(h.feed(b.at(t)));
    }

    EXPECT_EQ(h.count("SELF_MULTIKILL"), 0);
    EXPECT_EQ(h.count("SELF_DEATH"), 0);
    auto fights = h.of_kind("TEAMFIGHT_RESULT");
    ASSERT_EQ(fights.size(), 1u);
    EXPECT_EQ(fights[0]["allyDeaths"], 2);
    auto items = h.of_kind("ITEM_COMPLETED");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["itemId"], 3157);  // ORDER is listed first
    EXPECT_EQ(items[0]["byTeam"], "ORDER");
    EXPECT_FALSE(items[0].contains("firstCompleted"));
    EXPECT_EQ(items[1]["itemId"], 3089);
    EXPECT_EQ(items[1]["byTeam"], "CHAOS");
    EXPECT_EQ(items[1]["firstCompleted"], true);
    auto checks = h.of_kind("CS_CHECK");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["creepScoreRaw"], 30);
}

TEST(CoachingRealData, APositionOfNoneNeitherReplacesTheRoleNorMatchesALane) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    for (json& p : b.doc()["allPlayers"]) p["position"] = "NONE";
    for (double t : {10.0, 40.0, 100.0, 200.0, 290.0, 300.0}) {
        b.cs("Ahri", static_cast<int>(t / 10));
        ASSERT_TRUE(h.feed(b.at(t)));
    }
    EXPECT_FALSE(h.sandbox.has("self_role corrigido"));
    auto pregame = h.of_kind("PREGAME");
    ASSERT_EQ(pregame.size(), 1u);
    EXPECT_EQ(pregame[0]["selfRole"], "MID");
    for (json const& o : pregame[0]["opponents"]) EXPECT_FALSE(o.contains("role")) << o.dump();
    EXPECT_EQ(h.count("LANE_OPPONENT_PROFILE"), 0);
    EXPECT_EQ(h.count("LANE_OPPONENT_INTRO"), 0);
    EXPECT_TRUE(h.charts.empty()) << "no lane opponent to chart against";
    EXPECT_EQ(h.count("CS_CHECK"), 1);

    // A jungler listed "NONE" keeps the jungler's trinket advice.
    AnalysisHarness j;
    j.identity("ORDER", "JUNGLE");
    auto c = SnapshotBuilder::lobby("LeeSin");
    for (json& p : c.doc()["allPlayers"]) p["position"] = "NONE";
    c.level("LeeSin", 9).items("LeeSin", {1055, 3340});
    ASSERT_TRUE(j.feed(c.at(400)));
    auto swaps = j.of_kind("TRINKET_SWAP");
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0]["suggestedTrinket"], "RED");
    EXPECT_EQ(find_lane_opponent(c.build()["allPlayers"], "ORDER", "NONE"), nullptr);
}

TEST(CoachingRealData, OtherMapsGetNoObjectiveWardRecallOrSplitPushAdvice) {
    for (bool aram : {false, true}) {
        SCOPED_TRACE(aram ? "ARAM" : "main map");
        AnalysisHarness h;
        h.identity("ORDER", "");
        auto b = SnapshotBuilder::lobby();
        if (aram) {
            b.doc()["gameData"] = {{"gameMode", "ARAM"},
                                   {"gameTime", 0.0},
                                   {"mapName", "Map12"},
                                   {"mapNumber", 12},
                                   {"mapTerrain", "Default"}};
            for (json& p : b.doc()["allPlayers"]) p["position"] = "";
        }
        b.gold(1500).items("Ahri", {1056, 3340});
        for (int t = 230; t <= 600; t += 1) {
            if (t % 10 != 0 && t != 237 && t != 267) continue;
            if (t == 600) b.kill("Garen", "Darius", {"Jinx", "Thresh"}, 599).dead("Darius", true, 30);
            ASSERT_TRUE(h.feed(b.at(t)));
        }
        ASSERT_TRUE(h.feed(b.at(605)));
        EXPECT_EQ(h.count("OBJECTIVE_SOON") > 0, !aram);
        EXPECT_EQ(h.count("WARD_TICK") > 0, !aram);
        EXPECT_EQ(h.count("RECALL_SUGGESTION") > 0, !aram);
        auto picks = h.of_kind("TEAM_PICK");
        ASSERT_EQ(picks.size(), 1u);
        json const& state = picks[0]["state"];
        EXPECT_EQ(state.contains("nextObjective"), !aram);
        EXPECT_EQ(state["splitPushers"], aram ? json::array() : json({"Garen"}));
        // The local mid laner's plates, on the main map only.
        EXPECT_EQ(state["plateWindow"], !aram);
    }
}

TEST(CoachingRealData, TheLessonSurvivesAReconnectAndCountsEveryDeath) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    auto at = [&](int t) {
        b.cs("Ahri", t / 10).at(t);
        return h.feed(b);
    };
    for (int t = 10; t <= 700; t += 10) {
        if (t == 250) b.kill("Zed", "Ahri", {}, 249).scores("Ahri", 0, 1, 0, t / 10);
        // A death to a turret: no champion killed the local player.
        if (t == 400) b.kill("Turret_T200_L1_P3_511845594", "Ahri", {}, 399).scores("Ahri", 0, 2, 0, t / 10);
        ASSERT_TRUE(at(t));
    }
    // The game is lost for five polls and comes back where it was.
    h.svc->reset_game_state();
    for (int t : {760, 770, 780, 790}) ASSERT_TRUE(at(t));
    // A death two seconds before the last document.
    b.kill("Zed", "Ahri", {}, 791.5).scores("Ahri", 0, 3, 0, 79);
    ASSERT_TRUE(at(792));
    json lesson;
    {
        std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
        lesson = h.svc->lesson_snapshot;
    }
    EXPECT_EQ(lesson["totalDeaths"], 3);
    EXPECT_EQ(lesson["csAt10"], 60);
    EXPECT_EQ(lesson["laneOpponentChamp"], "Zed");
    EXPECT_TRUE(h.sandbox.has("[Coaching] mesma partida após reconexão @760s"));

    // A new match (the game time starts over) learns nothing from the last one.
    auto fresh = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(fresh.at(30)));
    std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
    EXPECT_EQ(h.svc->lesson_snapshot["totalDeaths"], 0);
    EXPECT_FALSE(h.svc->lesson_snapshot.contains("csAt10"));
}

TEST(CoachingRealData, ADisplayNameTwoPlayersShareIsPlacedByTheEventsTeams) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    int tag = 0;
    for (char const* champ : {"Garen", "Zed"}) {
        json& p = b.player(champ);
        p["riotIdGameName"] = "丶";
        p["riotId"] = "丶#BR" + std::to_string(++tag);
        p["summonerName"] = p["riotId"];
    }
    ASSERT_TRUE(h.feed(b.at(200)));
    // Events name players by their display name alone.
    b.event({{"EventName", "ChampionKill"},
             {"KillerName", "丶"},
             {"VictimName", "Ana"},
             {"Assisters", json::array()},
             {"EventTime", 205.0}})
        .event({{"EventName", "FirstBlood"}, {"Recipient", "丶"}, {"EventTime", 205.0}});
    b.dead("Ahri", true, 10).scores("Ahri", 0, 1, 0, 0);
    ASSERT_TRUE(h.feed(b.at(206)));
    b.dead("Ahri", false);
    ASSERT_TRUE(h.feed(b.at(210)));
    b.event({{"EventName", "ChampionKill"},
             {"KillerName", "Ana"},
             {"VictimName", "丶"},
             {"Assisters", json::array({"丶"})},
             {"EventTime", 300.0}});
    ASSERT_TRUE(h.feed(b.at(300)));
    ASSERT_TRUE(h.feed(b.at(305)));

    auto deaths = h.of_kind("SELF_DEATH");
    ASSERT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0]["killerChamp"], "Zed");
    EXPECT_EQ(deaths[0]["killerIsLaneOpponent"], true);
    // First blood names nobody else: which of the two took it is unknown.
    EXPECT_EQ(h.count("FIRST_BLOOD_ALLY") + h.count("FIRST_BLOOD_ENEMY"), 0);
    EXPECT_TRUE(h.sandbox.has("[Coaching] find_player_by_riot_name AMBIGUOUS name='丶' players=2"));
    auto kills = h.of_kind("SELF_KILL");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0]["victimChamp"], "Zed");
}

TEST(CoachingRealData, NoRecallAdviceInTheFountainRightAfterARespawn) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    b.gold(500);
    for (int t = 200; t <= 360; t += 2) {
        bool const dead = t >= 300 && t < 320;
        b.dead("Ahri", dead, dead ? 320.0 - t : 0.0).health(dead ? 0 : 1000);
        if (t == 320) b.gold(1500);  // what was earned, to spend on the way out
        ASSERT_TRUE(h.feed(b.at(t)));
    }
    ASSERT_EQ(h.count("RECALL_SUGGESTION"), 1);
    auto it = std::find_if(h.triggers.begin(), h.triggers.end(),
                           [](auto const& c) { return c.trigger["kind"] == "RECALL_SUGGESTION"; });
    EXPECT_GE(it->game_time, 350);
}

TEST(CoachingRealData, AJunglersDeathOutOfSightIsNoSighting) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    for (int t = 80; t <= 150; t += 2) {
        if (t == 150) b.dead("Vi", true, 15);
        ASSERT_TRUE(h.feed(b.at(t)));
    }
    EXPECT_EQ(h.count("GANK_WARNING"), 1);
    EXPECT_EQ(h.count("JUNGLE_SPOTTED"), 0);
}

// Older building names as the game sends them: L, C and R name the top,
// middle and bottom lanes for both teams, and a side lane's 02 and 01 are
// its inner and inhibitor turrets (the middle lane's are C_05 to C_03, its
// 02 and 01 the nexus turrets). The local player is ORDER's top laner, so
// CHAOS's (T2) turrets are the enemy's.
TEST(CoachingRealData, OlderBuildingNamesCountTheLaneTheyName) {
    AnalysisHarness h;
    h.identity("ORDER", "TOP");
    auto b = SnapshotBuilder::lobby("Garen");
    ASSERT_TRUE(h.feed(b.at(400)));
    json const before = h.svc->build_game_state(b.build()["allPlayers"], b.build()["activePlayer"], 400);
    EXPECT_EQ(before["plateWindow"], true);
    // The enemy's top lane loses all three turrets, its bottom lane the inner
    // one, its middle lane a nexus turret; an own turret falls too.
    int at = 401;
    for (char const* turret : {"Turret_T2_L_03_A", "Turret_T2_L_02_A", "Turret_T2_L_01_A", "Turret_T2_R_02_A",
                               "Turret_T2_C_02_A", "Turret_T1_R_03_A"}) {
        b.event({{"EventName", "TurretKilled"},
                 {"TurretKilled", turret},
                 {"KillerName", "Minion_T100L2S12N0221"},
                 {"Assisters", json::array()},
                 {"EventTime", at++ + 0.25}});
    }
    ASSERT_TRUE(h.feed(b.at(410)));
    json const after = h.svc->build_game_state(b.build()["allPlayers"], b.build()["activePlayer"], 410);
    EXPECT_EQ(after["enemyTurretsStanding"], json({{"TOP", 0}, {"MID", 3}, {"BOT", 2}}));
    // The top lane's outer turret is down: its plates are gone.
    EXPECT_EQ(after["plateWindow"], false);
}

}  // namespace
}  // namespace yonu

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

// One for All: each team plays one champion (ORDER Sona, CHAOS Zed); the
// players keep the fixtures' names (Vi#BR1 is CHAOS's jungler with Smite,
// Zed#BR1 its mid laner, Darius#BR1 its top laner).
TEST(CoachingRealData, OneForAllTellsOneDeathOnceAndKeepsKillersApart) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    json& players = b.doc()["allPlayers"];
    for (json& p : players) p["championName"] = p["team"] == "ORDER" ? "Sona" : "Zed";
    json& self = players[2];
    json& jungler = players[6];
    ASSERT_TRUE(h.feed(b.at(100)));
    // The enemy jungler dies at 109 and is dead for 30 s, polled every second.
    b.kill("Garen", "Vi", {}, 109);
    for (int t = 110; t <= 145; ++t) {
        jungler["isDead"] = t < 140;
        jungler["respawnTimer"] = t < 140 ? 140.0 - t : 0.0;
        ASSERT_TRUE(h.feed(b.at(t)));
    }
    // The local player dies alone to Zed#BR1, then to Darius#BR1: two killers on one champion.
    for (auto const& [killer, at] : {std::pair<char const*, int>{"Zed", 200}, {"Darius", 260}}) {
        b.kill(killer, "Ahri", {}, at - 1);
        self["isDead"] = true;
        self["respawnTimer"] = 10.0;
        ASSERT_TRUE(h.feed(b.at(at)));
        ASSERT_TRUE(h.feed(b.at(at + 3)));
        self["isDead"] = false;
        self["respawnTimer"] = 0.0;
        ASSERT_TRUE(h.feed(b.at(at + 15)));
    }

    auto const deaths = h.of_kind("ENEMY_DEATH");
    ASSERT_FALSE(deaths.empty());
    EXPECT_EQ(deaths.size(), 1u);
    EXPECT_EQ(deaths[0]["respawnSec"], 30);
    EXPECT_EQ(deaths[0]["isJungler"], true);
    EXPECT_EQ(h.count("ENEMY_RESPAWNING"), 1);
    auto const own = h.of_kind("SELF_DEATH");
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0]["soloDeathsByKiller"], 1);
    EXPECT_EQ(own[0]["killerIsLaneOpponent"], true);
    EXPECT_EQ(own[1]["soloDeathsByKiller"], 1);
    EXPECT_EQ(own[1]["killerIsLaneOpponent"], false);
    // Two deaths to two players: no "same killer" tilt brake.
    EXPECT_EQ(h.count("TILT_BRAKE"), 0);
}

// Ahri (level 9, a yellow trinket, 3200 ahead of Zed) dies alone to Zed at
// 299 and 399: the second death brings the tilt brake. The game is lost
// for five polls at 410 and comes back at 440; Zed kills her again at 499,
// 100 s after the brake.
TEST(CoachingRealData, AReconnectCarriesWhatWasSaidAndCounted) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    b.level("Ahri", 9).level("Zed", 9).items("Ahri", {3089, 3340}).items("Zed", {1056});
    auto poll = [&](int t) {
        b.cs("Zed", t / 10);  // he shows himself
        return h.feed(b.at(t));
    };
    auto die = [&](int t) {
        b.kill("Zed", "Ahri", {}, t - 1).dead("Ahri", true, 10);
        ASSERT_TRUE(poll(t));
        ASSERT_TRUE(poll(t + 3));
        b.dead("Ahri", false);
        ASSERT_TRUE(poll(t + 12));
    };
    for (int t = 100; t <= 290; t += 10) ASSERT_TRUE(poll(t));
    die(300);
    die(400);
    ASSERT_EQ(h.count("TILT_BRAKE"), 1);
    h.svc->reset_game_state();
    for (int t = 440; t <= 490; t += 10) ASSERT_TRUE(poll(t));
    die(500);
    for (int t = 520; t <= 560; t += 10) ASSERT_TRUE(poll(t));

    EXPECT_TRUE(h.sandbox.has("[Coaching] mesma partida após reconexão @440s"));
    EXPECT_EQ(h.count("TILT_BRAKE"), 1) << "the brake waits 300 s";
    EXPECT_EQ(h.count("TRINKET_SWAP"), 1);
    EXPECT_EQ(h.count("GOLD_LEAD_BIG"), 1);
    auto const deaths = h.of_kind("SELF_DEATH");
    ASSERT_EQ(deaths.size(), 3u);
    EXPECT_EQ(deaths[2]["soloDeathsByKiller"], 3);
}

TEST(CoachingRealData, ConsumablesAndTrinketsAreNoComponentsAndSmiteMakesABlindPickJungler) {
    AnalysisHarness h;
    h.identity("ORDER", "MIDDLE");
    auto b = SnapshotBuilder::lobby();
    b.items("Zed", {1055, 2003, 3340});
    ASSERT_TRUE(h.feed(b.at(100)));
    // More potions, a control ward, an elixir, the other trinket and a Long Sword.
    b.items("Zed", {1055, 2003, 2031, 2055, 2138, 3364, 1036});
    b.player("Zed")["items"][1]["count"] = 2;
    ASSERT_TRUE(h.feed(b.at(200)));
    auto const parts = h.of_kind("ENEMY_COMPONENT");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0]["itemId"], 1036);

    // A blind pick: champ select gave no role and the game lists none, but
    // the local Lee Sin took Smite.
    AnalysisHarness j;
    j.identity("ORDER", "");
    auto c = SnapshotBuilder::lobby("LeeSin");
    for (json& p : c.doc()["allPlayers"]) p["position"] = "NONE";
    ASSERT_TRUE(j.feed(c.at(50)));
    c.level("LeeSin", 9).items("LeeSin", {1055, 3340});
    ASSERT_TRUE(j.feed(c.at(400)));
    EXPECT_EQ(j.count("OWN_JUNGLER_GANK_PROFILE"), 1);
    EXPECT_EQ(j.count("ENEMY_JUNGLER_PROFILE"), 0);
    auto const swaps = j.of_kind("TRINKET_SWAP");
    ASSERT_EQ(swaps.size(), 1u);
    EXPECT_EQ(swaps[0]["suggestedTrinket"], "RED");
    EXPECT_TRUE(j.sandbox.has("[Coaching] self_role JUNGLE pelo Smite"));
}

}  // namespace
}  // namespace yonu
