// Envelopes to the fake service (body, headers, failures) and played reports.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <future>
#include <memory>

#include "coaching/coaching_test_support.h"
#include "coaching/service_fixture.h"
#include "desktop/coaching/coaching_service.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using peers::Reply;

using CoachingEnvelopeTest = testing::CoachingServiceFixture;

TEST_F(CoachingEnvelopeTest, EnvelopeBodyAndHeaders) {
    {
        std::lock_guard<std::mutex> lock(svc->audio_index_mutex);
        svc->audio_index = {"v2/zeta", "default/alpha", "v1/mid"};
    }
    ASSERT_TRUE(svc->post_envelope_async({{"kind", "HOME_GREETING"}, {"n", 1}}, nullptr));
    ASSERT_TRUE(testing::eventually([&] { return fake.coaching_requests().size() == 1; }));

    svc->set_session_id("Player#BR1");
    svc->set_voice("ana");
    svc->set_auth_token("secret-token");
    svc->set_match_id("BR1_123");
    clock->advance(std::chrono::milliseconds(1234));
    ASSERT_TRUE(svc->post_envelope_async({{"kind", "HOME_GREETING"}}, {{"raw", true}}));
    ASSERT_TRUE(testing::eventually([&] { return fake.coaching_requests().size() == 2; }));

    auto const reqs = fake.coaching_requests();
    auto const envs = fake.coaching_envelopes();
    json const& first = envs[0];
    EXPECT_EQ(first["v"], 1);
    EXPECT_EQ(first["sid"], "anon");
    EXPECT_TRUE(first["ts"].is_number_float());
    EXPECT_NEAR(first["ts"].get<double>(), static_cast<double>(svc->now_ms() - 1234) / 1000.0, 0.0005);
    EXPECT_EQ(first["trigger"], (json{{"kind", "HOME_GREETING"}, {"n", 1}}));
    EXPECT_EQ(first["ctx"], json::object());
    EXPECT_EQ(first["cachedAudioRefs"], (json{"default/alpha", "v1/mid", "v2/zeta"}));
    EXPECT_FALSE(first.contains("voicePref"));
    EXPECT_EQ(reqs[0].header("X-Yonu-Version"), "1.4.27");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].has_header("X-Yonu-Match"));
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-fixture");
    EXPECT_TRUE(sandbox.has("[Coaching] envelope voicePref='' kind=HOME_GREETING"));

    json const& second = envs[1];
    EXPECT_EQ(second["sid"], "Player#BR1");
    EXPECT_EQ(second["voicePref"], "ana");
    EXPECT_EQ(second["ctx"], (json{{"raw", true}}));
    EXPECT_EQ(reqs[1].header("X-Yonu-Match"), "BR1_123");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer secret-token");
}

// An envelope goes only with the token it was queued under: one queued
// before a logout, or before another account's token came, is dropped, and
// without a token nothing is sent at all.
TEST_F(CoachingEnvelopeTest, AnEnvelopeWhoseTokenWentIsDroppedNotSentBare) {
    for (std::string const next : {"", "tok-other-account"}) {
        SCOPED_TRACE(next);
        svc->set_auth_token("tok-first");
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        svc->enqueue_job([opened] { opened.wait(); });  // holds the worker back
        clock->advance(std::chrono::minutes(5));        // past the gate's spacing
        ASSERT_TRUE(svc->post_envelope_async({{"kind", "HOME_GREETING"}}, nullptr));
        svc->set_auth_token(next);
        gate.set_value();
        std::atomic<bool> drained{false};
        svc->enqueue_job([&] { drained = true; });
        ASSERT_TRUE(testing::eventually([&] { return drained.load(); }));
    }
    svc->set_auth_token("");
    clock->advance(std::chrono::minutes(5));
    ASSERT_TRUE(svc->post_envelope_async({{"kind", "HOME_GREETING"}}, nullptr));
    std::atomic<bool> drained{false};
    svc->enqueue_job([&] { drained = true; });
    ASSERT_TRUE(testing::eventually([&] { return drained.load(); }));
    EXPECT_TRUE(fake.coaching_requests().empty());
}

TEST_F(CoachingEnvelopeTest, FailedRepliesAreDroppedQuietly) {
    std::vector<std::vector<CoachingInsight>> batches;
    std::mutex m;
    svc->set_insight_callback([&](std::vector<CoachingInsight> const& b) {
        std::lock_guard<std::mutex> lock(m);
        batches.push_back(b);
    });
    svc->start_champ_select();
    fake.set_coaching_reply("MATCH_ACCEPTED", Reply::json(R"({"error":"boom"})", 500));
    fake.set_coaching_reply("CHAMP_SELECT_PICK", Reply::json(R"({"insights": [)"));
    fake.set_coaching_reply("", Reply::json(R"({"insights":[{"id":"ok","text":"vai"}]})"));
    svc->dispatch_trigger({{"kind", "MATCH_ACCEPTED"}});
    clock->advance(std::chrono::seconds(20));
    svc->dispatch_trigger({{"kind", "CHAMP_SELECT_PICK"}});
    clock->advance(std::chrono::seconds(20));
    svc->dispatch_trigger({{"kind", "CHAMP_SELECT_ALLY_PROFILE"}});
    ASSERT_TRUE(sandbox.wait_for("[Coaching] insight id=ok prio=0 segs=0 (no audio): vai"));
    EXPECT_EQ(sandbox.count("[Coaching] insight batch: JSON inválido ("), 1);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(batches.size(), 1u);  // neither the 500 nor the broken body reached the page
    EXPECT_EQ(batches[0][0].kind, "CHAMP_SELECT_ALLY_PROFILE");
}

// An insight reply nested far past the limit is refused before any of it is
// built; the next trigger's reply reaches the page.
TEST_F(CoachingEnvelopeTest, DeeplyNestedReplyIsRefusedAndTheNextGoesOn) {
    std::vector<std::vector<CoachingInsight>> batches;
    std::mutex m;
    svc->set_insight_callback([&](std::vector<CoachingInsight> const& b) {
        std::lock_guard<std::mutex> lock(m);
        batches.push_back(b);
    });
    svc->start_champ_select();
    fake.set_coaching_reply("MATCH_ACCEPTED", Reply::json(R"({"insights":[{"id":"deep","ui":)" +
                                                          std::string(200000, '[') + std::string(200000, ']') + "}]}"));
    fake.set_coaching_reply("", Reply::json(R"({"insights":[{"id":"ok","text":"vai"}]})"));
    svc->dispatch_trigger({{"kind", "MATCH_ACCEPTED"}});
    clock->advance(std::chrono::seconds(20));
    svc->dispatch_trigger({{"kind", "CHAMP_SELECT_PICK"}});
    ASSERT_TRUE(sandbox.wait_for("[Coaching] insight id=ok prio=0 segs=0 (no audio): vai"));
    EXPECT_EQ(sandbox.count("JSON refused: nesting deeper than 128 levels"), 1);
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0][0].id, "ok");
}

TEST_F(CoachingEnvelopeTest, PlayedReports) {
    // The user's locale writes decimal commas; the service must still read numbers.
    char const* const old_locale = std::setlocale(LC_ALL, nullptr);
    std::string const saved = old_locale ? old_locale : "C";
    std::setlocale(LC_ALL, "pt_BR.UTF-8");
    svc->set_auth_token("tok");
    svc->report_played("no-match");  // outside a match: nothing
    svc->set_match_id("BR1_9");
    svc->report_played("before-snapshot");
    svc->current_game_time = 0.0;
    svc->report_played("at-zero");
    svc->current_game_time = 754.25;
    svc->report_played("later");
    ASSERT_TRUE(testing::eventually([&] { return fake.server().count("POST", "/api/coaching/played") == 3; }));
    auto const reqs = fake.server().requests("POST", "/api/coaching/played");
    EXPECT_EQ(reqs[0].body, R"({"falas":[{"id":"before-snapshot"}],"matchId":"BR1_9"})");
    EXPECT_EQ(reqs[1].body, R"({"falas":[{"gameTimeSec":0.0,"id":"at-zero"}],"matchId":"BR1_9"})");
    EXPECT_EQ(reqs[2].body, R"({"falas":[{"gameTimeSec":754.25,"id":"later"}],"matchId":"BR1_9"})");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("X-Yonu-Version"), "1.4.27");

    fake.script_played({Reply::status_only(503)});
    svc->report_played("refused");
    ASSERT_TRUE(sandbox.wait_for("[Coaching] played: falhou id=refused status=503"));

    // The token is gone by the time the job runs: nothing is sent.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    svc->enqueue_job([opened] { opened.wait(); });  // holds the worker back
    svc->report_played("late");
    svc->set_auth_token("");
    gate.set_value();
    std::atomic<bool> drained{false};
    svc->enqueue_job([&] { drained = true; });
    ASSERT_TRUE(testing::eventually([&] { return drained.load(); }));
    EXPECT_EQ(fake.server().count("POST", "/api/coaching/played"), 4u);
}

}  // namespace
}  // namespace yonu
