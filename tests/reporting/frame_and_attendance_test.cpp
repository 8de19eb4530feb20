// The in-game frame reporter (frames built from live game documents, the
// sampler against the fake game, batches at stop) and the attendance
// reporter, against the fake service.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "desktop/reporting/ingame_frame_reporter.h"
#include "desktop/reporting/league_reporter.h"
#include "game/fake_game.h"
#include "reporting/reporting_test_support.h"

namespace yonu::test {
namespace {

nlohmann::json game_doc(double t) {
    return nlohmann::json::parse(R"({
      "gameData": {"gameTime": 0},
      "activePlayer": {
        "riotId": "Ana#BR1", "summonerName": "Ana", "currentGold": 1234.5, "level": 7,
        "abilities": {"R": {"abilityLevel": 1}},
        "championStats": {"currentHealth": 612.5, "maxHealth": 1000.4, "resourceValue": 200.2,
                          "resourceMax": 400, "attackDamage": 80.5, "abilityPower": 0, "armor": 40.49,
                          "magicResist": 32.5, "attackSpeed": 0.625, "moveSpeed": 345.5}
      },
      "allPlayers": [
        {"riotId": "Bia#BR1", "summonerName": "Bia", "championName": "Lux", "rawChampionName": "x_Lux"},
        {"riotId": "Ana#BR1", "summonerName": "Ana", "championName": "Ahri", "rawChampionName": "x_Ahri",
         "isDead": true,
         "scores": {"kills": 3, "deaths": 1, "assists": 4.5, "creepScore": 88},
         "items": [{"slot": 0, "itemID": 1055}, {"slot": 6, "itemID": 3340}, {"slot": 7, "itemID": 9999},
                   {"itemID": 8888}, {"slot": 0, "itemID": 1056}]}
      ]
    })")
        .patch(nlohmann::json::array({{{"op", "replace"}, {"path", "/gameData/gameTime"}, {"value", t}}}));
}

TEST(IngameFrame, BuildsTheFrameOfTheActivePlayer) {
    // Under the users' locale too: the numbers the service reads must not change.
    for (char const* locale : {"C", "pt_BR.UTF-8"}) {
        SCOPED_TRACE(locale);
        if (!std::setlocale(LC_ALL, locale)) GTEST_SKIP() << locale << " not installed";
        double last = -1.0;
        auto const frame = build_ingame_frame(game_doc(12.34), last);
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(last, 12.34);
        EXPECT_EQ(frame->dump(),
                  R"({"a":5.0,"ad":81.0,"ap":0.0,"armor":40.0,"as":0.63,"champ":"x_Ahri","champName":"Ahri",)"
                  R"("cs":88.0,"d":1.0,"dead":true,"gold":1235.0,"hp":[613.0,1000.0],"items":[1056,0,0,0,0,0,3340],)"
                  R"("k":3.0,"lvl":7.0,"mp":[200.0,400.0],"mr":33.0,"ms":346.0,"r":1.0,"t":12.3})");
        std::setlocale(LC_ALL, "C");
    }
}

TEST(IngameFrame, WhatGivesNoFrameOrLeavesKeysOut) {
    double last = 20.0;
    EXPECT_FALSE(build_ingame_frame(game_doc(20.0), last).has_value());  // the game is paused
    EXPECT_FALSE(build_ingame_frame(nlohmann::json::object(), last).has_value());

    nlohmann::json doc = game_doc(21.0);
    doc["activePlayer"]["championStats"].erase("resourceMax");
    doc["activePlayer"].erase("abilities");
    auto frame = build_ingame_frame(doc, last);
    ASSERT_TRUE(frame.has_value());
    EXPECT_FALSE(frame->contains("mp"));
    EXPECT_FALSE(frame->contains("r"));
    EXPECT_TRUE(frame->contains("hp"));

    // An empty riot id: only summoner names count, and the first match wins.
    doc = game_doc(22.0);
    doc["activePlayer"]["riotId"] = "";
    doc["allPlayers"][0]["summonerName"] = "Ana";
    frame = build_ingame_frame(doc, last);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["champName"], "Lux");

    // Slots and item ids the game could never send: no slot, no item.
    doc = game_doc(22.5);
    doc["allPlayers"][1]["items"] = {
        {{"slot", 1e20}, {"itemID", 1}}, {{"slot", 4294967298LL}, {"itemID", 2}},    {{"slot", -1e20}, {"itemID", 3}},
        {{"slot", 2}, {"itemID", 1e20}}, {{"slot", 3}, {"itemID", 1099511627776LL}}, {{"slot", 5}, {"itemID", 3078}}};
    frame = build_ingame_frame(doc, last);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["items"], nlohmann::json::parse("[0,0,0,0,0,3078,0]"));

    doc = game_doc(23.0);
    doc["activePlayer"]["riotId"] = "Zed#BR1";
    doc["activePlayer"]["summonerName"] = "Zed";
    EXPECT_FALSE(build_ingame_frame(doc, last).has_value());
}

class FrameReporterTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        ASSERT_TRUE(game.start());
        ::setenv("YONU_LIVE_CLIENT_ORIGIN", game.origin().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("YONU_LIVE_CLIENT_ORIGIN"); }

    peers::FakeGame game{nlohmann::json{{"snapshots", nlohmann::json::array({game_doc(1.0)})}}};
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();
};

TEST_F(FrameReporterTest, StopSendsTheFramesLeftAsOneBatch) {
    using Step = peers::FakeGame::LiveStep;
    game.set_allgamedata_steps({Step::fail(Step::Kind::unavailable), Step::doc(game_doc(1.0)),
                                Step::fail(Step::Kind::invalid_json), Step::doc(game_doc(2.0))});
    IngameFrameReporter rep(clock);
    rep.set_api_base(svc.api_base());
    rep.set_auth_token("tok-f");
    rep.start("m-9", "Ana", "");  // an empty tag line starts nothing
    EXPECT_FALSE(rep.running());
    EXPECT_FALSE(log.contains("[Frames] ligado"));

    rep.start("m-9", "Ana", "BR1");
    EXPECT_TRUE(log.contains("[Frames] ligado, matchId=m-9"));
    // The last document repeats: its game time stands still, no third frame.
    ASSERT_TRUE(eventually([&] { return game.count("/liveclientdata/allgamedata") >= 6; }));
    rep.stop();
    ASSERT_TRUE(eventually([&] { return svc.ingame_frame_batches().size() == 1; }));
    auto const batch = svc.ingame_frame_batches()[0];
    EXPECT_EQ(batch["v"], 1);
    EXPECT_EQ(batch["matchId"], "m-9");
    EXPECT_EQ(batch["reporterRiotId"], (nlohmann::json{{"gameName", "Ana"}, {"tagLine", "BR1"}}));
    ASSERT_EQ(batch["frames"].size(), 2u);
    EXPECT_EQ(batch["frames"][0]["t"], 1.0);
    EXPECT_EQ(batch["frames"][1]["t"], 2.0);
    EXPECT_TRUE(log.contains("[Frames] desligado."));
    rep.stop();
    EXPECT_EQ(lines_with(log, "[Frames] desligado.").size(), 1u);
    // Every pause was the sampler's second.
    for (long long w : clock->waits_ms()) EXPECT_EQ(w, 1000);
}

TEST_F(FrameReporterTest, FullBatchesOfThreeWhileRunning) {
    using Step = peers::FakeGame::LiveStep;
    std::vector<Step> steps;
    for (int i = 1; i <= 7; ++i) steps.push_back(Step::doc(game_doc(i)));
    game.set_allgamedata_steps(steps);
    IngameFrameReporter rep(clock);
    rep.set_api_base(svc.api_base());
    rep.set_auth_token("tok-f");
    rep.start("m-9", "Ana", "BR1");
    ASSERT_TRUE(eventually([&] { return game.count("/liveclientdata/allgamedata") >= 8; }));
    rep.stop();
    ASSERT_TRUE(eventually([&] { return svc.ingame_frame_batches().size() == 3; }));
    auto const batches = svc.ingame_frame_batches();
    EXPECT_EQ(batches[0]["frames"].size(), 3u);
    EXPECT_EQ(batches[1]["frames"].size(), 3u);
    EXPECT_EQ(batches[2]["frames"].size(), 1u);
    EXPECT_EQ(batches[2]["frames"][0]["t"], 7.0);
}

class AttendanceTest : public ServiceFixture {};

TEST_F(AttendanceTest, OneRecordPerNewMatchOfTheQueuesThatCount) {
    LeagueReporter rep;
    rep.set_api_base(svc.api_base());
    rep.set_client_version("1.4.27");
    rep.on_end_of_game(123, "BR1", 420, "EndOfGame");  // nobody logged in: not remembered
    rep.set_auth_token("tok-a");
    rep.on_end_of_game(123, "BR1", 450, "EndOfGame");
    rep.on_end_of_game(0, "BR1", 420, "EndOfGame");
    rep.on_end_of_game(124, "", 420, "EndOfGame");
    rep.on_end_of_game(123, "BR1", 420, "EndOfGame");  // A
    rep.on_end_of_game(123, "BR1", 420, "EndOfGame");  // A again at once: nothing
    rep.on_end_of_game(9, "NA1", 440, "EndOfGame");    // B
    rep.on_end_of_game(123, "BR1", 710, "EndOfGame");  // A after B
    ASSERT_TRUE(eventually([&] { return svc.attendance_records().size() == 3; }));
    auto const records = svc.attendance_records();
    EXPECT_EQ(records[0], (nlohmann::json{{"matchId", "BR1_123"},
                                          {"gameId", 123},
                                          {"queueId", 420},
                                          {"clientVersion", "1.4.27"},
                                          {"phaseSource", "EndOfGame"}}));
    EXPECT_EQ(records[1]["matchId"], "NA1_9");
    EXPECT_EQ(records[2]["queueId"], 710);
    EXPECT_EQ(lines_with(log, "[Yonu] LeagueReporter enfileirando ").size(), 3u);
    EXPECT_EQ(svc.server().requests("POST", "/api/league/attendance")[0].header("Authorization"), "Bearer tok-a");
}

}  // namespace
}  // namespace yonu::test
