// The live-data poller against the fake game (failures, spectating, the
// loopback rule) and the mode operations under concurrent use. One voice
// line end to end, through the shell's hand-over to the voice player, is in
// the shell's tests.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "coaching/coaching_test_support.h"
#include "coaching/service_fixture.h"
#include "desktop/coaching/coaching_service.h"
#include "game/fake_game.h"
#include "harness/hung_peer.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::FakeGame;
using peers::Reply;

using Step = FakeGame::LiveStep;

json own_document(double game_time) {
    return json{{"activePlayer", {{"riotIdGameName", "Eu"}, {"riotIdTagLine", "BR1"}, {"summonerName", "Eu#BR1"}}},
                {"allPlayers", json::array({{{"championName", "Lux"}, {"team", "ORDER"}}})},
                {"events", {{"Events", json::array()}}},
                {"gameData", {{"gameTime", game_time}}}};
}

class CoachingPollingTest : public ::testing::Test {
protected:
    CoachingPollingTest() : game(json::object()) {
        EXPECT_TRUE(game.start());
        EXPECT_TRUE(fake.start());
        platform::set_default_ca_file(fake.ca_file());
    }
    std::unique_ptr<CoachingService> make(std::string origin) {
        CoachingOptions options;
        options.clock = clock;
        options.live_origin = std::move(origin);
        auto s = std::make_unique<CoachingService>(options);
        s->set_api_base_url(fake.api_base());
        s->set_auth_token("tok");
        s->set_live_snapshot_callback([this](json doc) {
            std::lock_guard<std::mutex> lock(m);
            snapshots.push_back(std::move(doc));
        });
        return s;
    }
    std::size_t polls() const { return game.count("/liveclientdata/allgamedata"); }
    std::size_t snapshot_count() {
        std::lock_guard<std::mutex> lock(m);
        return snapshots.size();
    }

    testing::CoachingSandbox sandbox;
    FakeGame game;
    peers::FakeService fake;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::mutex m;
    std::vector<json> snapshots;
};

TEST_F(CoachingPollingTest, FiveFailuresInARowResetOnce) {
    std::vector<Step> steps = {Step::fail(Step::Kind::unavailable), Step::fail(Step::Kind::dropped),
                               Step::fail(Step::Kind::oversized)};
    for (int i = 0; i < 7; ++i) steps.push_back(Step::fail(Step::Kind::unavailable));  // 10 failures
    steps.push_back(Step::doc(own_document(10)));
    steps.push_back(Step::fail(Step::Kind::invalid_json));  // a 200: the run of failures starts again
    for (int i = 0; i < 5; ++i) steps.push_back(Step::fail(Step::Kind::unavailable));
    steps.push_back(Step::doc(own_document(20)));
    game.set_allgamedata_steps(steps);
    auto svc = make(game.origin());
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return polls() >= 10; }));
    EXPECT_EQ(sandbox.count("[Coaching] Live Client fora em 5 polls seguidos — reset do estado"), 1);
    ASSERT_TRUE(testing::eventually([&] { return snapshot_count() >= 2; }));
    svc->stop();
    EXPECT_EQ(sandbox.count("[Coaching] Live Client fora em 5 polls seguidos — reset do estado"), 2);
    EXPECT_EQ(snapshots[0]["gameData"]["gameTime"], 10);
    EXPECT_EQ(svc->current_game_time.load(), 20.0);
}

// The game closes, the poller fails five times and resets; the shell asks
// for the post-game coaching only after that, and the match's lesson must
// still go with it. A game that then comes back starts a lesson of its own.
TEST_F(CoachingPollingTest, TheLessonOutlivesTheResetAfterTheGameClosed) {
    std::vector<Step> steps = {Step::doc(own_document(600)), Step::doc(own_document(606))};
    for (int i = 0; i < 6; ++i) steps.push_back(Step::fail(Step::Kind::unavailable));
    game.set_allgamedata_steps(steps);
    fake.script_post_game_summary({Reply::json(R"({"mvpChamp":"Ahri","outcome":"win"})")});
    auto svc = make(game.origin());
    svc->set_auth_token("tok");
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return polls() >= 8; }));
    ASSERT_TRUE(sandbox.has("[Coaching] Live Client fora em 5 polls seguidos — reset do estado"));
    svc->stop();

    svc->on_post_game("BR1_31", 420, {});
    json trigger;
    ASSERT_TRUE(testing::eventually([&] {
        for (auto const& env : fake.coaching_envelopes())
            if (env["trigger"]["matchId"] == "BR1_31") trigger = env["trigger"];
        return !trigger.is_null();
    }));
    ASSERT_TRUE(trigger.contains("lesson")) << trigger.dump();
    EXPECT_EQ(trigger["lesson"]["gameDurationSec"], 606.0);

    game.set_allgamedata_steps({Step::doc(own_document(2))});
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return snapshot_count() >= 3; }));
    svc->stop();
    std::lock_guard<std::mutex> lock(svc->identity_mutex);
    EXPECT_TRUE(svc->lesson_snapshot.is_null()) << svc->lesson_snapshot.dump();
}

// The game drops out for five polls and comes back in the same match (a
// reconnect): the lesson goes on with what it had learnt, the creep score at
// 10 minutes included, and its deaths are the game's own count.
TEST_F(CoachingPollingTest, TheLessonGoesOnAfterAReconnectIntoTheSameMatch) {
    auto document = [](double game_time) {
        json doc = own_document(game_time);
        doc["allPlayers"][0].update({{"summonerName", "Eu#BR1"},
                                     {"riotIdGameName", "Eu"},
                                     {"riotIdTagLine", "BR1"},
                                     {"position", "MIDDLE"},
                                     {"scores", {{"creepScore", 60}, {"deaths", 2}}}});
        doc["gameData"].update({{"gameMode", "CLASSIC"}, {"mapNumber", 11}});
        return doc;
    };
    std::vector<Step> steps = {Step::doc(document(600))};
    for (int i = 0; i < 5; ++i) steps.push_back(Step::fail(Step::Kind::unavailable));
    steps.push_back(Step::doc(document(640)));
    game.set_allgamedata_steps(steps);
    auto svc = make(game.origin());
    svc->set_self_team("ORDER");
    svc->set_self_role("MIDDLE");
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return snapshot_count() >= 2; }));
    svc->stop();
    EXPECT_TRUE(sandbox.has("[Coaching] mesma partida após reconexão @640s"));
    std::lock_guard<std::mutex> lock(svc->identity_mutex);
    EXPECT_EQ(svc->lesson_snapshot["csAt10"], 60) << svc->lesson_snapshot.dump();
    EXPECT_EQ(svc->lesson_snapshot["totalDeaths"], 2);
    EXPECT_EQ(svc->lesson_snapshot["gameDurationSec"], 640.0);
}

// A game port that accepts and then never answers: stopping coaching (on
// the UI thread) must not wait out the request's time-outs.
TEST_F(CoachingPollingTest, StopEndsAPollHungOnAGameThatNeverAnswers) {
    peers::HungPeer hung;
    ASSERT_GT(hung.port(), 0);
    auto svc = make(hung.origin("https"));
    HttpClient::Timeouts const slow{60000, 60000, 60000, 60000};
    svc->live_client.set_timeouts(slow, slow);
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return hung.accepted() >= 1; }));
    auto const before = std::chrono::steady_clock::now();
    svc->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_EQ(snapshot_count(), 0u);
}

// The service goes at the program's shutdown, on the UI thread, while its
// worker waits on a service that accepted and never answers: the request
// ends at once and the worker is joined, not left to its time-outs.
TEST_F(CoachingPollingTest, ShutdownEndsAWorkerRequestThatNeverGetsAnAnswer) {
    peers::HungPeer hung;
    ASSERT_GT(hung.port(), 0);
    auto svc = make(game.origin());
    HttpClient::Timeouts const slow{60000, 60000, 60000, 60000};
    svc->api_client.set_timeouts(slow, slow);
    std::atomic<bool> answered{false};
    svc->enqueue_job([&answered, raw = svc.get(), url = hung.origin("http") + "/api/coaching/completed-items"] {
        raw->api_client.get(url);
        answered = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return hung.accepted() >= 1; }));
    auto const before = std::chrono::steady_clock::now();
    svc.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(answered.load());
}

TEST_F(CoachingPollingTest, SpectatorDocumentsAreMutedAndLoggedOncePerEpisode) {
    game.set_allgamedata_steps({Step::doc(FakeGame::spectator_document()), Step::doc(FakeGame::spectator_document()),
                                Step::doc(FakeGame::spectator_document()), Step::doc(own_document(30)),
                                Step::doc(own_document(31)), Step::doc(FakeGame::spectator_document())});
    auto svc = make(game.origin());
    svc->set_self_riot_id("Eu", "BR1");
    svc->start_in_game();
    ASSERT_TRUE(testing::eventually([&] { return polls() >= 8; }));
    svc->stop();
    EXPECT_EQ(sandbox.count("[Coaching] coach mudo: sem activePlayer (replay ou espectador)"), 2);
    EXPECT_EQ(snapshot_count(), 2u);  // only the player's own documents reach the callback

    // Another player's document mutes too; a stored name that is empty never does.
    EXPECT_FALSE(svc->assistindo(own_document(40)));  // ends the spectating episode, silently
    EXPECT_TRUE(svc->assistindo(json{{"activePlayer", {{"riotIdGameName", "Outro"}}}}));
    EXPECT_TRUE(sandbox.has("[Coaching] coach mudo: activePlayer e outra pessoa (Outro)"));
    EXPECT_TRUE(svc->assistindo(json{{"activePlayer", {{"riotIdGameName", " Eu"}, {"riotIdTagLine", "NA1"}}}}));
    EXPECT_FALSE(svc->assistindo(json{{"activePlayer", {{"riotIdGameName", "\u200bEu "}, {"riotIdTagLine", "BR1"}}}}));
    svc->set_self_riot_id("", "");
    EXPECT_FALSE(svc->assistindo(json{{"activePlayer", {{"riotIdGameName", "Outro"}}}}));
}

TEST_F(CoachingPollingTest, SecondStartChangesOnlyTheMode) {
    game.set_allgamedata_steps({Step::doc(own_document(5))});
    auto svc = make(game.origin());
    svc->start_in_game();
    EXPECT_TRUE(svc->polling_thread.joinable());
    svc->start_champ_select();
    EXPECT_FALSE(svc->polling_thread.joinable());  // joined before the mode became 1
    EXPECT_EQ(svc->mode.load(), 1);
    svc->start_in_game();
    auto const id2 = svc->polling_thread.get_id();
    svc->start_in_game();
    EXPECT_EQ(svc->polling_thread.get_id(), id2);
    ASSERT_TRUE(testing::eventually([&] { return polls() >= 3; }));
    svc->stop();
    std::atomic<bool> drained{false};
    svc->enqueue_job([&] { drained = true; });
    ASSERT_TRUE(testing::eventually([&] { return drained.load(); }));
    EXPECT_EQ(fake.server().count("GET", "/api/coaching/completed-items"), 2u);  // one per real start
}

TEST_F(CoachingPollingTest, OriginsOffLoopbackAreNeverPolled) {
    for (std::string origin : {"https://192.0.2.1:2999", "http://127.0.0.1:2999", "https://127.0.0.1.example:2999"}) {
        SCOPED_TRACE(origin);
        testing::CoachingSandbox own;
        auto svc = make(origin);
        svc->start_in_game();
        auto const start = clock->elapsed();
        ASSERT_TRUE(testing::eventually([&] { return clock->elapsed() - start > std::chrono::seconds(20); }));
        svc->stop();
        svc->start_in_game();
        svc->stop();
        EXPECT_EQ(own.count("[Coaching] Live Client recusado: origem fora do loopback https (" + origin + ")"), 1);
        EXPECT_FALSE(own.has("Live Client fora"));  // no request ever failed
    }
}

TEST_F(CoachingPollingTest, ModeOperationsFromTwoThreads) {
    auto svc = make("https://127.0.0.1:1");
    svc->set_api_base_url("");  // the completed-items fetch returns at once
    std::thread a([&] {
        for (int i = 0; i < 1000; ++i) svc->start_in_game();
    });
    std::thread b([&] {
        for (int i = 0; i < 1000; ++i) {
            svc->stop();
            if (i % 3 == 0) svc->start_champ_select();
        }
    });
    a.join();
    b.join();
    svc->stop();
    EXPECT_FALSE(svc->polling_thread.joinable());
    EXPECT_FALSE(svc->polling.load());
    EXPECT_EQ(svc->mode.load(), 0);
}

}  // namespace
}  // namespace yonu
