// Objectives and structures, the game-state summary, the combat intake and
// the resolution of fights, deaths and tilt.
#include <gtest/gtest.h>

#include "coaching/replay_support.h"
#include "desktop/coaching/coaching_service.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::SnapshotBuilder;

json dragon(std::string const& killer, double at, char const* type = "Fire") {
    return {{"EventName", "DragonKill"},
            {"KillerName", SnapshotBuilder::riot_id(killer)},
            {"DragonType", type},
            {"EventTime", at}};
}

// (objective, etaSec) of every OBJECTIVE_SOON told.
std::vector<std::pair<std::string, int>> soon(AnalysisHarness const& h) {
    std::vector<std::pair<std::string, int>> out;
    for (json const& t : h.of_kind("OBJECTIVE_SOON")) out.emplace_back(t["objective"], t["etaSec"]);
    return out;
}
using Soon = std::vector<std::pair<std::string, int>>;

TEST(CoachingObjectives, DragonWarningsBeforeTheFirstSpawnAndAfterAKill) {
    struct Case {
        double t;
        Soon expected;
    };
    for (Case c : {Case{235.9, {}}, Case{236, {{"DRAGON", 60}}}, Case{237.9, {{"DRAGON", 60}}}, Case{238, {}},
                   Case{266, {{"DRAGON", 30}}}, Case{268, {}}, Case{1136, {{"BARON", 60}}}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(100)));
        ASSERT_TRUE(h.feed(b.at(c.t)));
        ASSERT_TRUE(h.feed(b.at(c.t)));  // told once
        EXPECT_EQ(soon(h), c.expected) << c.t;
    }

    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(400)));  // past the first spawn, not taken: silent
    b.event(dragon("LeeSin", 412));
    for (double t : {413.0, 647.9, 649.0, 660.0, 679.0, 680.0}) ASSERT_TRUE(h.feed(b.at(t)));
    EXPECT_EQ(soon(h), (Soon{{"DRAGON", 60}, {"DRAGON", 30}}));
    auto killed = h.of_kind("OBJECTIVE_KILLED");
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0]["objective"], "DRAGON");
    EXPECT_EQ(killed[0]["killerTeam"], "ORDER");
    EXPECT_EQ(killed[0]["killerChamp"], "LeeSin");
    EXPECT_EQ(killed[0]["dragonType"], "Fire");
    EXPECT_EQ(killed[0]["stolen"], false);
    EXPECT_EQ(killed[0]["participants"], 1);
    EXPECT_EQ(killed[0]["state"]["gameTimeSec"], 412.0);
}

TEST(CoachingObjectives, DragonSoulHandsOverToTheElder) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(290)));
    for (double t : {400.0, 800.0, 1100.0}) {
        b.event(dragon("Jinx", t));
        ASSERT_TRUE(h.feed(b.at(t + 1)));
    }
    b.event(dragon("Vi", 1300));
    ASSERT_TRUE(h.feed(b.at(1301)));
    b.event(dragon("Jinx", 1500));
    ASSERT_TRUE(h.feed(b.at(1501)));
    EXPECT_EQ(h.sandbox.count("[Coaching] dragon soul claimed by ORDER at 1500s — Elder in 5min"), 1);
    // The other team's later dragons never claim a second soul.
    for (double t : {1550.0, 1560.0, 1570.0}) {
        b.event(dragon("Vi", t));
        ASSERT_TRUE(h.feed(b.at(t + 1)));
    }
    EXPECT_EQ(h.sandbox.count("dragon soul claimed"), 1);
    h.triggers.clear();
    for (double t : {1735.9, 1736.0, 1737.0, 1738.0, 1766.0}) ASSERT_TRUE(h.feed(b.at(t)));
    EXPECT_EQ(soon(h), (Soon{{"ELDER", 60}}));
    h.svc->objective_timers["BARON"].next_spawn = 2000;
    h.svc->objective_timers["HERALD"].killed = true;
    h.svc->objective_timers["VOIDGRUBS"].killed = true;
    json const state = h.svc->build_game_state(b.build()["allPlayers"], b.build()["activePlayer"], 1700);
    EXPECT_EQ(state["nextObjective"], json({{"objective", "ELDER"}, {"etaSec", 100.0}, {"side", "BOT"}}));
}

TEST(CoachingObjectives, AnnouncementSpacingStructuresAndKillerlessObjectives) {
    for (auto [gap, told] : std::vector<std::pair<double, int>>{{80, 1}, {90, 2}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(1300)));
        b.event({{"EventName", "BaronKill"},
                 {"KillerName", "Vi#BR1"},
                 {"EventTime", 1400.0},
                 {"Stolen", "True"},
                 {"Assisters", {"Zed#BR1", "Nobody#BR1", 3}}});
        ASSERT_TRUE(h.feed(b.at(1401)));
        b.event({{"EventName", "BaronKill"}, {"KillerName", "Vi#BR1"}, {"EventTime", 1400.0 + gap}});
        ASSERT_TRUE(h.feed(b.at(1401 + gap)));
        auto killed = h.of_kind("OBJECTIVE_KILLED");
        ASSERT_EQ(static_cast<int>(killed.size()), told) << gap;
        EXPECT_EQ(killed[0]["stolen"], true);
        EXPECT_EQ(killed[0]["participants"], 2);
        EXPECT_FALSE(killed[0].contains("dragonType"));
    }

    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(1000)));
    b.event({{"EventName", "HordeKill"}, {"KillerName", "Ghost#BR1"}, {"EventTime", 1001.0}})
        .event({{"EventName", "TurretKilled"}, {"TurretKilled", "Turret_T2_R_03_A"}, {"EventTime", 1002.0}})
        .event({{"EventName", "TurretKilled"}, {"TurretKilled", "Turret_T2_C_01_A"}, {"EventTime", 1003.0}})
        .event({{"EventName", "TurretKilled"}, {"TurretKilled", "Turret_T2_L_01_A"}, {"EventTime", 1003.5}})
        .event({{"EventName", "TurretKilled"}, {"TurretKilled", "Turret_T1_L_03_A"}, {"EventTime", 1004.0}})
        .event({{"EventName", "InhibKilled"}, {"InhibKilled", "Barracks_T2_L1"}, {"EventTime", 1700.0}})
        .event({{"EventName", "BaronKill"}, {"KillerName", "Vi#BR1"}});  // no EventID
    b.doc()["events"]["Events"].back().erase("EventID");
    ASSERT_TRUE(h.feed(b.at(1705)));
    EXPECT_EQ(h.count("OBJECTIVE_KILLED"), 0);
    EXPECT_TRUE(h.svc->objective_timers["VOIDGRUBS"].killed);
    EXPECT_TRUE(
        h.sandbox.has("[Coaching] OBJECTIVE_KILLED: killer team unknown for KillerName='Ghost#BR1' "
                      "obj=VOIDGRUBS candidates=["));
    // The bottom lane's outer turret and the top lane's inhibitor turret fall;
    // the middle lane's 01 is a nexus turret.
    EXPECT_TRUE(h.sandbox.has("[Coaching] estrutura TurretKilled name=Turret_T2_R_03_A lane=2 tier=3 enemy=1"));
    EXPECT_EQ(h.svc->enemy_turrets_standing, (std::array<int32_t, 3>{2, 3, 2}));
    json const doc = b.build();
    json const& players = doc["allPlayers"];
    EXPECT_EQ(h.svc->build_game_state(players, {}, 1999)["pressureLanes"], json({"TOP"}));
    EXPECT_EQ(h.svc->build_game_state(players, {}, 2000)["pressureLanes"], json::array());
}

TEST(CoachingGameState, NextObjectiveSplitPushersPlatesAndHealth) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(10)));
    h.svc->objective_timers.clear();
    json players = b.build()["allPlayers"];
    auto next = [&](double t) { return h.svc->build_game_state(players, {}, t).value("nextObjective", json()); };
    EXPECT_EQ(next(150), json({{"objective", "DRAGON"}, {"etaSec", 150.0}, {"side", "BOT"}}));
    EXPECT_TRUE(next(100).is_null());
    EXPECT_EQ(next(1250), json({{"objective", "BARON"}, {"etaSec", 0.0}, {"side", "TOP"}}));
    h.svc->objective_timers["DRAGON"].next_spawn = 1000;
    h.svc->objective_timers["VOIDGRUBS"].killed = true;
    EXPECT_EQ(next(800), json({{"objective", "HERALD"}, {"etaSec", 100.0}, {"side", "TOP"}}));
    h.svc->objective_timers["HERALD"].killed = true;
    EXPECT_TRUE(next(800).is_null()) << "HERALD taken never returns";

    players[2]["championName"] = "Fiora";    // a mid Fiora pushes
    players[1]["championName"] = "Warwick";  // a jungle Warwick does not
    players[0]["isDead"] = true;             // a dead top laner does not
    json const active = {{"championStats", {{"currentHealth", 1500.0}, {"maxHealth", 1000.0}}}, {"currentGold", 321.5}};
    json const s = h.svc->build_game_state(players, active, 839);
    EXPECT_EQ(s["splitPushers"], json({"Fiora"}));
    EXPECT_EQ(s["alliesAlive"], 4);
    EXPECT_EQ(s["enemiesAlive"], 5);
    EXPECT_EQ(s["plateWindow"], true);
    EXPECT_EQ(s["selfHpPct"], 1.0);
    EXPECT_EQ(s["currentGold"], 321.5);
    EXPECT_EQ(h.svc->build_game_state(players, {}, 840)["plateWindow"], false);
    EXPECT_FALSE(h.svc->build_game_state(players, {}, 840).contains("selfHpPct"));
    h.svc->self_team.clear();
    EXPECT_EQ(h.svc->build_game_state(players, {}, 840)["alliesAlive"], 0);

    h.svc->objective_timers.clear();
    EXPECT_EQ(h.svc->current_objective_hint(299), "");
    EXPECT_EQ(h.svc->current_objective_hint(300), "DRAGON");
    EXPECT_EQ(h.svc->current_objective_hint(1200), "BARON");
    h.svc->dragon_soul_time = 1500;
    EXPECT_EQ(h.svc->current_objective_hint(1199), "");
}

TEST(CoachingCombat, FightsSettleTogetherAndMultikillsAreToldOnceAsTheHighest) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    ASSERT_TRUE(h.feed(b.at(590)));
    b.kill("Ahri", "Zed", {"LeeSin"}, 600.0)
        .event({{"EventName", "FirstBlood"}, {"Recipient", "Ana#BR1"}})
        .event({{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}});
    ASSERT_TRUE(h.feed(b.at(600)));
    b.kill("Vi", "Garen", {"Darius"}, 602.0)
        .event({{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 3}})
        .event({{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 6}});
    ASSERT_TRUE(h.feed(b.at(603)));
    for (double t : {604.0, 605.4}) ASSERT_TRUE(h.feed(b.at(t)));
    EXPECT_EQ(h.count("TEAMFIGHT_RESULT"), 0);
    EXPECT_EQ(h.count("FIRST_BLOOD_ALLY"), 1);
    EXPECT_EQ(h.of_kind("FIRST_BLOOD_ALLY")[0]["killerChamp"], "Ahri");
    ASSERT_TRUE(h.feed(b.at(605.5)));
    auto fights = h.of_kind("TEAMFIGHT_RESULT");
    ASSERT_EQ(fights.size(), 1u);
    EXPECT_EQ(fights[0]["allyDeaths"], 1);
    EXPECT_EQ(fights[0]["enemyDeaths"], 1);
    EXPECT_EQ(fights[0]["objectiveHint"], "DRAGON");
    EXPECT_EQ(fights[0]["state"]["teamfight"], true);
    EXPECT_EQ(h.count("SELF_KILL"), 0);
    EXPECT_EQ(h.count("SELF_MULTIKILL"), 0);
    ASSERT_TRUE(h.feed(b.at(608)));
    EXPECT_EQ(h.of_kind("SELF_MULTIKILL"), std::vector<json>({{{"kind", "SELF_MULTIKILL"}, {"killStreak", 3}}}));
    EXPECT_EQ(h.svc->enemy_jungler_kills_seen, 0) << "the jungler is learned only between 45 and 120 s";
}

TEST(CoachingCombat, EventsWaitForTheTeamAndAreHandledOnce) {
    AnalysisHarness h;
    auto b = SnapshotBuilder::lobby();
    b.doc()["activePlayer"]["riotId"] = "Someone#BR1";
    b.doc()["activePlayer"]["summonerName"] = "Someone";
    ASSERT_TRUE(h.feed(b.at(100)));
    h.svc->set_self_champ("Ahri");
    b.event({{"EventName", "FirstBlood"}, {"Recipient", "Zed#BR1"}});
    ASSERT_TRUE(h.feed(b.at(110)));
    EXPECT_EQ(h.count("FIRST_BLOOD_ENEMY"), 0) << "no team yet";
    EXPECT_TRUE(h.svc->combat_event_ids.empty());
    h.identity();
    ASSERT_TRUE(h.feed(b.at(111)));
    ASSERT_TRUE(h.feed(b.at(112)));
    EXPECT_EQ(h.count("FIRST_BLOOD_ENEMY"), 1);
}

// The local player's deaths: one per case, settled 3 s later.
struct Death {
    double at;
    std::string killer;
    std::vector<std::string> assisters = {};
};

void die(AnalysisHarness& h, SnapshotBuilder& b, Death const& d) {
    b.kill(d.killer, "Ahri", d.assisters, d.at);
    ASSERT_TRUE(h.feed(b.at(d.at)));
    ASSERT_TRUE(h.feed(b.at(d.at + 3)));
}

TEST(CoachingTilt, BrakeAfterThreeDeathsOrTwoToTheSameKillerThenOneRelief) {
    {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(90)));
        for (Death const& d : {Death{100, "Zed"}, Death{250, "Vi", {"Zed"}}, Death{390, "Darius"}}) die(h, b, d);
        auto brakes = h.of_kind("TILT_BRAKE");
        ASSERT_EQ(brakes.size(), 1u);
        EXPECT_EQ(brakes[0]["deathsRecent"], 3);
        EXPECT_EQ(brakes[0]["windowSec"], 300);
        EXPECT_FALSE(brakes[0].contains("sameKillerChamp"));
        EXPECT_EQ(h.count("SELF_DEATH"), 3);
        die(h, b, Death{450, "Zed"});
        EXPECT_EQ(h.count("TILT_BRAKE"), 1) << "300 s between brakes";
        EXPECT_EQ(h.svc->total_deaths, 4);

        // The lane opponent falls while the local player lives: relief, once.
        b.kill("Garen", "Zed", {}, 500);
        ASSERT_TRUE(h.feed(b.at(500)));
        ASSERT_TRUE(h.feed(b.at(503)));
        b.kill("Garen", "Zed", {}, 520);
        ASSERT_TRUE(h.feed(b.at(520)));
        ASSERT_TRUE(h.feed(b.at(523)));
        EXPECT_EQ(h.of_kind("TILT_RELIEF"), std::vector<json>({{{"kind", "TILT_RELIEF"}, {"enemyChamp", "Zed"}}}));
    }
    {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(90)));
        for (Death const& d : {Death{100, "Zed"}, Death{200, "Zed"}}) die(h, b, d);
        auto brakes = h.of_kind("TILT_BRAKE");
        ASSERT_EQ(brakes.size(), 1u);
        EXPECT_EQ(brakes[0]["deathsRecent"], 2);
        EXPECT_EQ(brakes[0]["sameKillerChamp"], "Zed");
        EXPECT_EQ(brakes[0]["teamGoldDiff"], 0);
        // Too late for relief: more than 180 s after the brake.
        b.kill("Garen", "Zed", {}, 390);
        ASSERT_TRUE(h.feed(b.at(390)));
        ASSERT_TRUE(h.feed(b.at(393)));
        EXPECT_EQ(h.count("TILT_RELIEF"), 0);
    }
}

TEST(CoachingTilt, TeamGoldSumsDoNotOverflow) {
    AnalysisHarness h;
    h.identity();
    auto b = SnapshotBuilder::lobby();
    for (char const* c : {"Garen", "LeeSin", "Ahri", "Jinx", "Thresh"}) b.worth(c, 2'000'000'000);
    ASSERT_TRUE(h.feed(b.at(90)));
    for (Death const& d : {Death{100, "Zed"}, Death{200, "Zed"}}) die(h, b, d);
    auto brakes = h.of_kind("TILT_BRAKE");
    ASSERT_EQ(brakes.size(), 1u);
    EXPECT_EQ(brakes[0]["teamGoldDiff"], 2147483647);
}

TEST(CoachingFights, SingleKillsAreJudgedByWhoDiedAndWhoTookPart) {
    struct Case {
        char const* what;
        std::string killer, victim;
        std::vector<std::string> assisters;
        std::vector<std::string> kinds;
    };
    std::vector<Case> const cases = {
        {"a pick by three allies, the local player landing it", "Ahri", "Zed", {"Garen", "LeeSin"}, {"TEAM_PICK"}},
        {"the local player's own kill", "Ahri", "Zed", {"Garen"}, {"SELF_KILL"}},
        {"an ally caught by three", "Zed", "Jinx", {"Vi", "Lux"}, {"ALLY_COLLAPSE"}},
        {"an ally killed by two", "Zed", "Jinx", {"Vi"}, {}},
        {"the local player under a turret with two assisting",
         "Turret_T2_C_05_A",
         "Ahri",
         {"Zed", "Vi"},
         {"ALLY_COLLAPSE"}},
        {"a victim nobody knows", "Zed", "Ghost", {}, {}},
    };
    for (auto const& c : cases) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(200)));
        h.triggers.clear();
        b.kill(c.killer, c.victim, c.assisters, 300);
        ASSERT_TRUE(h.feed(b.at(300)));
        ASSERT_TRUE(h.feed(b.at(302.5)));
        std::vector<std::string> got;
        std::set<std::string> const fight_kinds = {"TEAM_PICK",        "SELF_KILL",  "ALLY_COLLAPSE", "SELF_DEATH",
                                                   "TEAMFIGHT_RESULT", "TILT_BRAKE", "TILT_RELIEF"};
        for (auto const& k : h.kinds())
            if (fight_kinds.count(k)) got.push_back(k);
        EXPECT_EQ(got, c.kinds) << c.what;
        EXPECT_EQ(h.svc->total_deaths, 0) << c.what;
    }
}

TEST(CoachingFights, SelfDeathAnalysisNamesJunglerRoamerAndTurretDive) {
    for (auto [gap, dive] : std::vector<std::pair<double, bool>>{{8, true}, {11, false}}) {
        AnalysisHarness h;
        h.identity();
        auto b = SnapshotBuilder::lobby();
        ASSERT_TRUE(h.feed(b.at(50)));  // the enemy jungler is learned
        ASSERT_EQ(h.svc->enemy_jungler_champ, "Vi");
        b.items("Ahri", {1056, 0, 3340});
        b.kill("Turret_T1_C_05_A", "Zed", {}, 300 - gap);
        ASSERT_TRUE(h.feed(b.at(300 - gap)));
        ASSERT_TRUE(h.feed(b.at(300 - gap + 3)));
        b.kill("Zed", "Ahri", {"Vi", "Caitlyn"}, 300).dead("Ahri", true, 12).scores("Ahri", 0, 1, 0, 20);
        ASSERT_TRUE(h.feed(b.at(300)));
        ASSERT_TRUE(h.feed(b.at(303)));
        auto deaths = h.of_kind("SELF_DEATH");
        ASSERT_EQ(deaths.size(), 1u);
        json const& d = deaths[0];
        EXPECT_EQ(d["diveByTurret"], dive) << gap;
        EXPECT_EQ(d["killerChamp"], "Zed");
        EXPECT_EQ(d["killerRole"], "MID");
        EXPECT_EQ(d["killerIsLaneOpponent"], true);
        EXPECT_EQ(d["solo"], false);
        EXPECT_EQ(d["enemyCount"], 3);
        EXPECT_EQ(d["junglerInvolved"], true);
        EXPECT_EQ(d["junglerChamp"], "Vi");
        EXPECT_EQ(d["roamerInvolved"], true);
        EXPECT_EQ(d["roamerChamp"], "Caitlyn");
        EXPECT_EQ(d["victimRespawnSec"], 12.0);
        EXPECT_EQ(d["selfDeaths"], 1);
        EXPECT_EQ(d["selfItems"], json({1056, 3340}));
        EXPECT_EQ(d["selfRole"], "MID");
        EXPECT_EQ(h.svc->deaths_by_jungler["Vi"], 1);
    }
}

}  // namespace
}  // namespace yonu
