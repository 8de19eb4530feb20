// The trigger gate: category switches, the priority mark and the family
// rate limits, on a fake clock at a present-day epoch.
#include <gtest/gtest.h>

#include <memory>

#include "coaching/coaching_test_support.h"
#include "desktop/coaching/coaching_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

class CoachingGateTest : public ::testing::Test {
protected:
    CoachingGateTest() {
        CoachingOptions options;
        options.clock = clock;
        svc = std::make_unique<CoachingService>(options);
        svc->set_api_base_url("https://127.0.0.1:1/api");  // refused at once: nothing leaves the machine
    }

    bool post(std::string const& kind, json extra = json::object()) {
        extra["kind"] = kind;
        return svc->post_envelope_async(extra, nullptr);
    }
    void at(int64_t ms) {
        clock->advance(milliseconds(ms) - std::chrono::duration_cast<milliseconds>(clock->elapsed()));
    }

    testing::CoachingSandbox sandbox;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    std::unique_ptr<CoachingService> svc;
};

TEST_F(CoachingGateTest, PriorityTwoHoldsLowerTriggersForTwelveSeconds) {
    EXPECT_GT(svc->now_ms(), 1'500'000'000'000);
    ASSERT_TRUE(post("OBJECTIVE_SOON"));
    at(11999);
    EXPECT_FALSE(post("ITEM_COMPLETED"));
    EXPECT_TRUE(sandbox.has("[Coaching] suprimido kind=ITEM_COMPLETED prio=1 (last_prio=2 elapsed=11999ms)"));
    at(12000);
    EXPECT_TRUE(post("ITEM_COMPLETED"));
    // The mark stays 2, set at 0 ms: "POST_GAME_SUMMARY" (priority 1) passes too.
    EXPECT_TRUE(post("POST_GAME_SUMMARY"));
    std::lock_guard<std::mutex> lock(svc->identity_mutex);
    EXPECT_EQ(svc->last_trigger_prio, 2);
    EXPECT_EQ(svc->last_trigger_ms, svc->now_ms() - 12000);
}

TEST_F(CoachingGateTest, PriorityOneHoldsPriorityZeroForFiveSeconds) {
    ASSERT_TRUE(post("ITEM_COMPLETED"));
    at(4999);
    EXPECT_FALSE(post("CS_CHECK"));
    EXPECT_TRUE(sandbox.has("[Coaching] suprimido kind=CS_CHECK prio=0 (last_prio=1 elapsed=4999ms)"));
    at(5000);
    EXPECT_TRUE(post("CS_CHECK"));
}

TEST_F(CoachingGateTest, FamiliesLimitTheirKindsTogether) {
    struct Case {
        char const* first;
        json first_extra;
        char const* second;
        json second_extra;
        int64_t gap_ms;
        bool second_passes;
        char const* family;  // the family named by the log line, when suppressed
    };
    Case const cases[] = {
        {"RECALL_SUGGESTION", {}, "RECALL_SUGGESTION", {}, 19999, false, "self_state"},
        {"RECALL_SUGGESTION", {}, "RECALL_SUGGESTION", {}, 20000, true, nullptr},
        {"ESCAPE", {}, "RECALL_SUGGESTION", {}, 19999, false, "self_state"},
        {"MINIMAP_TICK", {{"reason", "jungler_missing"}}, "GANK_WARNING", {}, 29999, false, "danger"},
        {"MINIMAP_TICK", {{"reason", "wave"}}, "MINIMAP_TICK", {{"reason", "wave"}}, 0, true, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second + " after " + std::to_string(c.gap_ms));
        testing::CoachingSandbox own_log;
        auto clk = std::make_shared<testing::FakeClock>();
        CoachingOptions options;
        options.clock = clk;
        CoachingService s(options);
        s.set_api_base_url("https://127.0.0.1:1/api");
        json a = c.first_extra.is_object() ? c.first_extra : json::object();
        json b = c.second_extra.is_object() ? c.second_extra : json::object();
        a["kind"] = c.first;
        b["kind"] = c.second;
        ASSERT_TRUE(s.post_envelope_async(a, nullptr));
        // Past the priority mark's hold, so only the family decides.
        clk->advance(milliseconds(c.gap_ms));
        {
            std::lock_guard<std::mutex> lock(s.identity_mutex);
            s.last_trigger_prio = 0;
        }
        EXPECT_EQ(s.post_envelope_async(b, nullptr), c.second_passes);
        if (c.family) {
            EXPECT_TRUE(
                own_log.has(std::string("[Coaching] suprimido kind=") + c.second + " (família " + c.family + ")"));
        }
    }
}

TEST_F(CoachingGateTest, FamilyDropStillRaisesThePriorityMark) {
    ASSERT_TRUE(post("JUNGLE_SPOTTED"));  // priority 1, family danger
    at(100);
    EXPECT_FALSE(post("GANK_WARNING"));  // priority 2, dropped by the family
    std::lock_guard<std::mutex> lock(svc->identity_mutex);
    EXPECT_EQ(svc->last_trigger_prio, 2);
}

TEST_F(CoachingGateTest, SwitchedOffCategoryDropsSilently) {
    svc->set_categories(std::map<std::string, bool>{{"jungle", false}, {"tips", true}});
    EXPECT_TRUE(svc->is_kind_blocked("GANK_WARNING"));
    EXPECT_FALSE(post("GANK_WARNING"));
    EXPECT_FALSE(sandbox.has("GANK_WARNING"));
    EXPECT_FALSE(svc->is_kind_blocked("OBJECTIVE_SOON"));  // category absent: on
    EXPECT_FALSE(svc->is_kind_blocked("HOME_GREETING"));   // no category
    EXPECT_TRUE(post("OBJECTIVE_SOON"));
    // A trigger without a kind skips the gate entirely.
    EXPECT_TRUE(svc->post_envelope_async(json::array({1, 2}), nullptr));
}

TEST_F(CoachingGateTest, DispatchNeedsAModeAndTheGlobalPathAToken) {
    svc->dispatch_trigger({{"kind", "MATCH_ACCEPTED"}});
    svc->dispatch_global_trigger({{"kind", "HOME_GREETING"}});
    EXPECT_FALSE(sandbox.has("dispatch"));
    EXPECT_FALSE(svc->worker_thread.joinable());  // nothing was queued

    svc->start_champ_select();
    svc->dispatch_trigger({{"kind", "MATCH_ACCEPTED"}});
    EXPECT_TRUE(sandbox.has("[Coaching] dispatch kind=MATCH_ACCEPTED"));
    svc->stop();
    svc->set_auth_token("tok");
    svc->dispatch_global_trigger({{"kind", "HOME_GREETING"}});
    EXPECT_TRUE(sandbox.has("[Coaching] dispatch (global) kind=HOME_GREETING"));
}

TEST(CoachingTablesTest, PrioritiesAndCategories) {
    EXPECT_EQ(coaching_kind_priority("ALLY_COLLAPSE"), 2);
    EXPECT_EQ(coaching_kind_priority("TILT_RELIEF"), 0);
    EXPECT_EQ(coaching_kind_priority("HOME_GREETING"), 1);
    EXPECT_EQ(coaching_kind_category("LIVE_GAME_PROFILE"), "tips");
    EXPECT_EQ(coaching_kind_category("STREAK"), "");
    EXPECT_EQ(coaching_trigger_family("STREAK", json::object()), "lead");
    EXPECT_EQ(coaching_trigger_family("MINIMAP_TICK", json::object()), "");
}

}  // namespace
}  // namespace yonu
