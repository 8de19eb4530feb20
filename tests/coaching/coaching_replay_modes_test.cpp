// Replays of games off the main lane map and across a reconnect, built the
// way real games serve their documents: items at the price the game lists (a
// finished item shows only its combine cost, its components leave the
// list), positions of "NONE", players named by Riot ID. Each must yield
// exactly its reviewed golden list, raw and through the real gate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "coaching/coaching_test_support.h"
#include "coaching/replay_golden.h"
#include "coaching/replay_support.h"
#include "game/fake_game.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using testing::AnalysisHarness;
using testing::CapturedTrigger;
using testing::first_difference;
using testing::load_golden;
using testing::SinkMode;
using testing::SnapshotBuilder;
using Step = peers::FakeGame::LiveStep;

std::vector<std::string> const kChampions = {"Garen",  "LeeSin", "Ahri", "Jinx",    "Thresh",
                                             "Darius", "Vi",     "Zed",  "Caitlyn", "Lux"};

// ---- The ARAM game ------------------------------------------------------------------

// Ten minutes of an ARAM game on map 12, polled every 5 s. Nobody has a lane
// or Smite (everyone runs Flash and Mark), every position is "NONE", the
// champ select gave no role. Everyone farms the one lane on every poll, so
// nobody is ever out of sight. Garen takes first blood on Darius at 95 s
// with Jinx and Thresh; Zed kills Ahri alone at 164 s; Ahri buys Rabadon's
// Deathcap while dead (listed at its 1,100 combine cost); Ahri kills Zed at
// 304 s; a fight at 398-399.5 s (Ahri takes Caitlyn and Lux, a double kill;
// Vi takes Thresh); Lux buys a Morellonomicon while dead; Zed, Vi and Darius
// catch Ahri at 514 s.
std::string aram_replay() {
    std::ostringstream out;
    out << json{{"identity", {{"team", "ORDER"}, {"role", ""}, {"championId", 103}, {"riotId", "Ana#BR1"}}}}.dump()
        << "\n";
    auto b = SnapshotBuilder::lobby();
    b.doc()["gameData"] = {
        {"gameMode", "ARAM"}, {"gameTime", 0.0}, {"mapName", "Map12"}, {"mapNumber", 12}, {"mapTerrain", "Default"}};
    for (auto const& c : kChampions) {
        json& p = b.player(c);
        p["position"] = "NONE";
        p["summonerSpells"]["summonerSpellTwo"] = {
            {"displayName", "Mark"}, {"rawDisplayName", "GeneratedTip_SummonerSpell_SummonerSnowball_DisplayName"}};
        // The opening buy: a Needlessly Large Rod (or a B. F. Sword) and the Poro-Snax.
        b.player(c)["items"] = testing::items_as_listed(
            {{c == "Ahri" || c == "Lux" ? 1058 : 1038, c == "Ahri" || c == "Lux" ? 1250 : 1300}, {2052, 0}});
    }
    b.gold(150);
    struct Death {
        std::string champ;
        int from;
        int timer;
    };
    std::vector<Death> deaths;
    std::map<std::string, std::array<int, 3>> kda;  // kills, deaths, assists
    auto kill = [&](std::string const& killer, std::string const& victim, std::vector<std::string> const& assisters,
                    double at, int timer) {
        b.kill(killer, victim, assisters, at);
        ++kda[killer][0];
        ++kda[victim][1];
        for (auto const& a : assisters) ++kda[a][2];
        deaths.push_back({victim, static_cast<int>(at) + 1, timer});
    };
    for (int t = 5; t <= 600; t += 5) {
        switch (t) {
            case 100:
                kill("Garen", "Darius", {"Jinx", "Thresh"}, 95, 12);
                b.event({{"EventName", "FirstBlood"}, {"Recipient", "Garen#BR1"}, {"EventTime", 95.0}});
                break;
            case 165:
                kill("Zed", "Ahri", {}, 164, 14);
                break;
            case 175:
                // Rabadon's Deathcap from one rod: the rod leaves the list.
                b.player("Ahri")["items"] = testing::items_as_listed({{3089, 1100}, {2052, 0}});
                break;
            case 305:
                kill("Ahri", "Zed", {}, 304, 16);
                break;
            case 400:
                kill("Ahri", "Caitlyn", {"Jinx"}, 398, 18);
                kill("Vi", "Thresh", {"Zed"}, 399, 18);
                kill("Ahri", "Lux", {"Thresh"}, 399.5, 18);
                b.event(
                    {{"EventName", "Multikill"}, {"KillerName", "Ana#BR1"}, {"KillStreak", 2}, {"EventTime", 399.5}});
                break;
            case 415:
                b.player("Lux")["items"] = testing::items_as_listed({{3165, 850}, {2052, 0}});
                break;
            case 515:
                kill("Zed", "Ahri", {"Vi", "Darius"}, 514, 20);
                break;
            default:
                break;
        }
        for (auto const& c : kChampions) {
            auto const& s = kda[c];
            b.level(c, std::min(18, 3 + t / 60)).scores(c, s[0], s[1], s[2], t / 4);
            b.dead(c, false);
        }
        for (auto const& d : deaths)
            if (t >= d.from && t < d.from + d.timer) b.dead(d.champ, true, d.timer - (t - d.from));
        bool const self_dead = b.player("Ahri")["isDead"].get<bool>();
        b.health(self_dead ? 0 : 1000).gold(self_dead ? 1500 : 150);
        out << b.at(t).build().dump() << "\n";
    }
    return out.str();
}

// ---- A reconnect into the same match ------------------------------------------------

// The mid laner's game as the fake game serves it to the polling thread:
// every 10 s from 10 s to 690 s, then the game is gone for six polls (a
// disconnect) and comes back at 760 s with its clock gone on, every 10 s to
// 960 s, when the game ends and stays gone. Every position is "NONE" (the
// role is champ select's MIDDLE). Ahri farms 7.2 creeps a minute (72 at
// 10:00, 108 at 15:00) and dies four times, as her own score counts: to Zed
// at 249 s, to the enemy mid outer turret at 399 s, to minions at 520 s and
// to Zed again at 957.5 s, in the game's last seconds.
struct PolledReplay {
    json identity;
    std::vector<Step> steps;
    std::size_t documents = 0;
};

PolledReplay reconnect_replay() {
    PolledReplay out;
    out.identity = {{"identity", {{"team", "ORDER"}, {"role", "MIDDLE"}, {"championId", 103}, {"riotId", "Ana#BR1"}}}};
    auto b = SnapshotBuilder::lobby();
    for (auto const& c : kChampions) {
        b.player(c)["position"] = "NONE";
        b.player(c)["items"] = testing::items_as_listed({{1055, 450}, {2003, 50}, {3340, 0}});
    }
    b.player("Ahri")["items"] = testing::items_as_listed({{1056, 400}, {2003, 50}, {3340, 0}});
    int deaths = 0;
    auto death = [&](std::string const& killer, double at) {
        b.kill(killer, "Ahri", {}, at);
        ++deaths;
    };
    auto document = [&](int t) {
        switch (t) {
            case 250:
                death("Zed", 249);
                break;
            case 400:
                death("Turret_T200_L1_P3_511845594", 399);
                break;
            case 530:
                death("Minion_T200L1S20N0107", 520);
                break;
            case 600:
                // A Luden's Companion, listed at its combine cost; the parts leave the list.
                b.player("Ahri")["items"] = testing::items_as_listed({{6655, 1050}, {3340, 0}});
                break;
            case 960:
                death("Zed", 957.5);
                break;
            default:
                break;
        }
        for (auto const& c : kChampions) b.level(c, std::min(18, 1 + t / 90)).cs(c, t / 10);
        b.cs("Ahri", t * 12 / 100);
        b.player("Ahri")["scores"]["deaths"] = deaths;
        bool const dead = (t >= 250 && t < 270) || (t >= 400 && t < 425) || (t >= 530 && t < 560) || t >= 960;
        b.dead("Ahri", dead, dead ? 20.0 : 0.0).health(dead ? 0 : 1000);
        out.steps.push_back(Step::doc(b.at(t).build()));
        ++out.documents;
    };
    for (int t = 10; t <= 690; t += 10) document(t);
    for (int i = 0; i < 6; ++i) out.steps.push_back(Step::fail(Step::Kind::unavailable));
    for (int t = 760; t <= 960; t += 10) document(t);
    for (int i = 0; i < 6; ++i) out.steps.push_back(Step::fail(Step::Kind::unavailable));
    return out;
}

// Plays the steps through the real polling thread; the harness stays for
// the lesson it kept.
void play_polled(AnalysisHarness& h, peers::FakeGame& game, PolledReplay const& replay) {
    h.svc->set_api_base_url("");  // no completed-items fetch: the built-in list decides
    h.apply_script(replay.identity);
    game.set_allgamedata_steps(replay.steps);
    h.svc->start_in_game();
    bool const done = testing::eventually(
        [&] { return game.count("/liveclientdata/allgamedata") > replay.steps.size(); }, std::chrono::seconds(120));
    h.svc->stop();
    EXPECT_TRUE(done) << "served " << game.count("/liveclientdata/allgamedata") << " of " << replay.steps.size();
}

TEST(CoachingReplayModes, TheAramGameYieldsOnlyAdviceThatAppliesThere) {
    auto const golden = load_golden("aram_game.golden");
    ASSERT_FALSE(golden.entries.empty());
    for (SinkMode mode : {SinkMode::Raw, SinkMode::Gated}) {
        SCOPED_TRACE(mode == SinkMode::Raw ? "raw" : "gated");
        AnalysisHarness h(mode);
        std::istringstream replay(aram_replay());
        h.play(replay);
        EXPECT_EQ(first_difference(h.triggers, golden, mode == SinkMode::Gated), "");
        // No lane opponent to chart against.
        EXPECT_TRUE(h.charts.empty());
        EXPECT_FALSE(h.sandbox.has("self_role corrigido"));
    }
}

TEST(CoachingReplayModes, AReconnectKeepsTheLessonAndEveryDeathByTheGamesOwnCount) {
    auto const golden = load_golden("reconnect_game.golden");
    ASSERT_FALSE(golden.entries.empty());
    PolledReplay const replay = reconnect_replay();
    peers::FakeGame game(json::object());
    ASSERT_TRUE(game.start());
    AnalysisHarness h(SinkMode::Raw, game.origin());
    play_polled(h, game, replay);
    EXPECT_EQ(first_difference(h.triggers, golden, false), "");
    EXPECT_TRUE(h.sandbox.has("[Coaching] mesma partida após reconexão @760s"));

    // What the post-game coaching takes: the lesson kept when the game closed.
    json lesson;
    {
        std::lock_guard<std::mutex> lock(h.svc->identity_mutex);
        lesson = h.svc->lesson_snapshot;
    }
    EXPECT_EQ(lesson["totalDeaths"], 4) << lesson.dump();
    EXPECT_EQ(lesson["csAt10"], 72);
    EXPECT_EQ(lesson["csAt15"], 108);
    EXPECT_EQ(lesson["gameDurationSec"], 960.0);
    EXPECT_EQ(lesson["selfRole"], "MID");
    EXPECT_FALSE(lesson.contains("laneOpponentChamp")) << "no position names the lane opponent";
}

}  // namespace
}  // namespace yonu
