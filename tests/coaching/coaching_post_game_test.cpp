// Post-game coaching (summary sources, ranked change, challenge, dedup,
// shutdown during a wait) and the completed-items fetch.
#include <gtest/gtest.h>

#include <future>
#include <iterator>
#include <memory>

#include "coaching/coaching_test_support.h"
#include "coaching/service_fixture.h"
#include "coaching/step_clock.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::Reply;

char const kSummary[] = R"({"mvpChamp":"Ahri","outcome":"win","selfChamp":"Lux","selfIsMvp":false,
                             "runnerUpChamp":"Jinx","challenge":{"id":"c1"}})";

class CoachingPostGameTest : public testing::CoachingServiceFixture {
protected:
    CoachingPostGameTest() {
        svc->set_auth_token("tok");
        svc->set_challenge_callback([this](json c) {
            std::lock_guard<std::mutex> lock(m);
            challenges.push_back(std::move(c));
        });
    }

    // The POST_GAME_SUMMARY trigger sent for the match (waits for it).
    json trigger_for(std::string const& match) {
        json found;
        testing::eventually([&] {
            for (auto const& env : fake.coaching_envelopes())
                if (env["trigger"]["matchId"] == match) found = env["trigger"];
            return !found.is_null();
        });
        return found;
    }

    std::mutex m;
    std::vector<json> challenges;
};

// The change of league points sent as "lpDelta": 100 per division step
// below Master, and one continuous count from Master up, which starts where
// Diamond I's 100 points end.
TEST(CoachingRankedLadder, LeaguePointsChangeAcrossDivisionsAndTheApexTiers) {
    struct Case {
        char const *tier, *division;
        int lp;
        char const *new_tier, *new_division;
        int new_lp;
        int64_t delta;
    } const cases[] = {
        {"GOLD", "II", 75, "GOLD", "I", 10, 35},
        {"GOLD", "I", 90, "PLATINUM", "IV", 0, 10},
        {"GOLD", "IV", 10, "SILVER", "I", 75, -35},
        {"DIAMOND", "I", 80, "MASTER", "", 0, 20},
        {"DIAMOND", "I", 80, "MASTER", "I", 0, 20},
        {"MASTER", "", 250, "GRANDMASTER", "", 300, 50},
        {"GRANDMASTER", "", 500, "CHALLENGER", "", 900, 400},
        {"GRANDMASTER", "", 500, "MASTER", "", 480, -20},
        {"MASTER", "", 10, "DIAMOND", "I", 75, -35},
        {"MASTER", "I", 100, "MASTER", "", 100, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.tier) + " -> " + c.new_tier);
        EXPECT_EQ(
            ranked_ladder_points(c.new_tier, c.new_division, c.new_lp) - ranked_ladder_points(c.tier, c.division, c.lp),
            c.delta);
    }
}

TEST_F(CoachingPostGameTest, RankedChangeBecomesPromotionAndLeaguePoints) {
    fake.script_post_game_summary({Reply::json(kSummary)});
    struct Case {
        char const *tier, *division, *new_tier, *new_division;
        char const* promoted;
        char const* demoted;
        int lp, new_lp;
        int delta;  // 0: no key
    } const cases[] = {
        {"GOLD", "II", "GOLD", "I", "Gold I", nullptr, 75, 10, 35},
        {"GOLD", "I", "PLATINUM", "IV", "Platinum IV", nullptr, 90, 0, 10},
        {"GOLD", "III", "GOLD", "III", nullptr, nullptr, 20, 40, 20},
        {"GOLD", "IV", "SILVER", "I", nullptr, "Silver I", 10, 75, -35},
        {"MASTER", "I", "MASTER", "", nullptr, nullptr, 100, 100, 0},
        {"DIAMOND", "I", "MASTER", "", "Master", nullptr, 80, 0, 20},
        {"MASTER", "", "GRANDMASTER", "", "Grandmaster", nullptr, 250, 300, 50},
        {"GRANDMASTER", "", "CHALLENGER", "", "Challenger", nullptr, 500, 900, 400},
        // And back down the same ladder.
        {"CHALLENGER", "", "GRANDMASTER", "", nullptr, "Grandmaster", 900, 880, -20},
        {"GRANDMASTER", "", "MASTER", "", nullptr, "Master", 500, 480, -20},
        {"MASTER", "", "DIAMOND", "I", nullptr, "Diamond I", 10, 75, -35},
        // The client's own shape: the apex tiers come with the division "NA".
        {"DIAMOND", "I", "MASTER", "NA", "Master", nullptr, 80, 0, 20},
        {"MASTER", "NA", "GRANDMASTER", "NA", "Grandmaster", nullptr, 250, 300, 50},
        {"CHALLENGER", "NA", "GRANDMASTER", "NA", nullptr, "Grandmaster", 900, 880, -20},
        {"MASTER", "NA", "DIAMOND", "I", nullptr, "Diamond I", 10, 75, -35},
    };
    int n = 0;
    for (auto const& c : cases) {
        std::string const match = "BR1_" + std::to_string(++n);
        SCOPED_TRACE(match);
        svc->capture_pre_game_ranked_snapshot("RANKED_SOLO_5x5", c.tier, c.division, c.lp);
        int calls = 0;
        svc->on_post_game(match, 420, [&c, &calls](std::string const& q, std::string& t, std::string& d, int& lp) {
            EXPECT_EQ(q, "RANKED_SOLO_5x5");
            t = c.new_tier;
            d = c.new_division;
            lp = c.new_lp;
            return ++calls > 0;
        });
        json const trig = trigger_for(match);
        ASSERT_FALSE(trig.is_null());
        EXPECT_EQ(trig["kind"], "POST_GAME_SUMMARY");
        EXPECT_EQ(trig["outcome"], "win");
        EXPECT_EQ(trig["mvpChamp"], "Ahri");
        EXPECT_EQ(trig["runnerUpChamp"], "Jinx");
        EXPECT_EQ(trig.contains("promotedTo"), c.promoted != nullptr);
        if (c.promoted) {
            EXPECT_EQ(trig["promotedTo"], c.promoted);
        }
        EXPECT_EQ(trig.contains("demotedTo"), c.demoted != nullptr);
        if (c.demoted) {
            EXPECT_EQ(trig["demotedTo"], c.demoted);
        }
        EXPECT_EQ(trig.contains("lpDelta"), c.delta != 0);
        if (c.delta) {
            EXPECT_EQ(trig["lpDelta"], c.delta);
        }
        clock->advance(std::chrono::seconds(15));  // past the priority hold of the last trigger
    }
    EXPECT_TRUE(sandbox.has("[Coaching] post-game LP changed (RANKED_SOLO_5x5): GOLD II 75 -> GOLD I 10"));
    EXPECT_TRUE(sandbox.has("[Coaching] pre-game LP captured: RANKED_SOLO_5x5 GOLD II 75 (valid=1)"));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(challenges.size(), std::size(cases));  // the summary's own challenge, /invites/played never asked
    EXPECT_EQ(fake.server().count("POST", "/api/invites/played"), 0u);
}

TEST_F(CoachingPostGameTest, DedupNotRankedAndTheServiceAskedAgain) {
    svc->on_post_game("", 420, {});
    EXPECT_TRUE(sandbox.has("[Coaching] on_post_game: skip (matchId vazio)"));

    fake.script_post_game_summary({Reply::json(R"({"outcome":"win"})"), Reply::status_only(500),
                                   Reply::json("not json"), Reply::json("{}"), Reply::json(R"({"mvpChamp":"Ahri"})")});
    fake.script_invites_played({Reply::json(R"({"coached":true,"imported":false})"),
                                Reply::json(R"({"coached":true,"imported":true,"challenge":{"id":"late"}})")});
    svc->lesson_snapshot = json{{"focus", "cs"}};
    auto const start = clock->elapsed();
    svc->on_post_game("BR1_7", 450, {});
    svc->on_post_game("BR1_7", 450, {});
    EXPECT_TRUE(sandbox.has("[Coaching] on_post_game: dedupe skip (já processado match=BR1_7)"));
    EXPECT_TRUE(sandbox.has("queueType=(not-ranked)"));
    json const trig = trigger_for("BR1_7");
    EXPECT_EQ(trig["outcome"], "loss");
    EXPECT_EQ(trig["lesson"], (json{{"focus", "cs"}}));
    EXPECT_FALSE(trig.contains("lpDelta"));
    ASSERT_TRUE(sandbox.wait_for("[Coaching] POST_GAME_SUMMARY enviado pro match BR1_7 (lp_valid=0)"));
    EXPECT_EQ(sandbox.count("[Coaching] post-game-summary attempt="), 5);
    EXPECT_TRUE(sandbox.has("[Coaching] post-game LP: partida não-ranqueada — skip lpDelta"));
    // Waits of 5, 10, 15 and 30 s before the summary, then 5 s before the second invite.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock->elapsed() - start).count(), 65000);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(challenges.size(), 1u);
    EXPECT_EQ(challenges[0], (json{{"id", "late"}}));
}

TEST_F(CoachingPostGameTest, ShutdownDuringAWaitEndsTheJobSilently) {
    testing::CoachingSandbox own;
    auto step = std::make_shared<testing::StepClock>();  // waits never end by themselves
    CoachingOptions options;
    options.clock = step;
    auto s = std::make_unique<CoachingService>(options);
    s->set_api_base_url(fake.api_base());
    s->set_auth_token("tok");
    fake.script_post_game_summary({Reply::status_only(404)});
    s->on_post_game("BR1_8", 420, {});
    ASSERT_TRUE(own.wait_for("[Coaching] post-game-summary attempt=0"));
    s.reset();
    EXPECT_FALSE(own.has("indisponível"));
    EXPECT_EQ(own.count("post-game-summary attempt="), 1);
}

TEST_F(CoachingPostGameTest, AGoneLeagueClientLinkIsNeverTouched) {
    fake.script_post_game_summary({Reply::json(kSummary)});
    auto link = std::make_shared<LcuService>();
    svc->lcu = link;
    svc->set_self_puuid("puuid-1");
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    svc->enqueue_job([opened] { opened.wait(); });  // the job waits behind this one
    svc->on_post_game("BR1_9", 440, {});
    link.reset();  // shutdown destroys the link first
    gate.set_value();
    EXPECT_FALSE(trigger_for("BR1_9").is_null());
    EXPECT_FALSE(sandbox.has("LCU vazio"));
    EXPECT_TRUE(sandbox.has("[Coaching] post-game LP: pre-game snapshot inválido pra RANKED_FLEX_SR"));
}

TEST_F(CoachingPostGameTest, CompletedItems) {
    json ids49 = json::array(), ids50 = json::array();
    for (int i = 0; i < 49; ++i) ids49.push_back(1000 + i);
    for (int i = 0; i < 11; ++i) ids49.push_back(1000 + i);  // repeats count once
    ids49.push_back(2.5);
    ids49.push_back("3001");
    for (int i = 0; i < 50; ++i) ids50.push_back(2000 + i);
    json ids_object = json::object();  // fifty integer values, but not a list
    for (int i = 0; i < 50; ++i) ids_object["k" + std::to_string(i)] = 3000 + i;
    struct Case {
        Reply reply;
        char const* log;  // nullptr: nothing logged
        std::size_t size_after;
    } const cases[] = {
        {Reply::json(json{{"ids", ids49}}.dump()), nullptr, 0},
        {Reply::json("{}"), nullptr, 0},
        {Reply::json(json{{"ids", ids50}}.dump()), "[Coaching] completed-items: 50 ids (ddragon ?)", 50},
        {Reply::json("[1,2,3]"), "[Coaching] completed-items: json invalido, fica a lista fixa", 50},
        {Reply::json(json{{"ids", ids_object}}.dump()), "[Coaching] completed-items: json invalido, fica a lista fixa",
         50},
        {Reply::json(R"({"ids":4001})"), "[Coaching] completed-items: json invalido, fica a lista fixa", 50},
        {Reply::text("plain"), "[Coaching] completed-items: json invalido, fica a lista fixa", 50},
        {Reply::status_only(404), "[Coaching] completed-items: sem resposta, fica a lista fixa", 50},
    };
    for (auto const& c : cases) {
        testing::CoachingSandbox own;
        fake.script_completed_items({c.reply});
        svc->fetch_completed_items();
        auto const lines = own.lines();
        if (c.log) {
            EXPECT_TRUE(own.has(c.log)) << c.log;
        } else {
            EXPECT_FALSE(own.has("completed-items"));
        }
        std::lock_guard<std::mutex> lock(svc->identity_mutex);
        EXPECT_EQ(svc->completed_item_ids.size(), c.size_after);
    }
}

TEST(CoachingRankTest, RankAndDisplay) {
    EXPECT_EQ(ranked_rank("GOLD", "II"), 18);
    EXPECT_EQ(ranked_rank("CHALLENGER", ""), 43);
    EXPECT_EQ(ranked_rank("WOOD", "I"), 3);
    EXPECT_EQ(ranked_display("GRANDMASTER", ""), "Grandmaster");
    EXPECT_EQ(ranked_display("gOLD", "II"), "Gold II");
    // "NA": an apex tier, or a queue without a standing.
    EXPECT_EQ(ranked_display("CHALLENGER", "NA"), "Challenger");
    EXPECT_EQ(ranked_display("MASTER", "I"), "Master");
    EXPECT_EQ(ranked_display("NONE", "NA"), "None");
}

}  // namespace
}  // namespace yonu
