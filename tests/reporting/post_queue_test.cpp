// The post queue against the fake service: attempts and waits per policy,
// what is retried, what a full or stopped queue drops, and a stop while the
// worker hangs in a POST.
#include "desktop/reporting/post_queue.h"

#include <gtest/gtest.h>

#include "reporting/reporting_test_support.h"

namespace yonu::test {
namespace {

using peers::FakeService;
using peers::Reply;

constexpr char kDash[] = " \xE2\x80\x94 ";

class PostQueueTest : public ServiceFixture {
protected:
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>();

    std::unique_ptr<PostQueue> make_queue(std::string name, PostQueue::Policy policy) {
        auto q = std::make_unique<PostQueue>(std::move(name), std::move(policy), clock);
        q->set_api_base(svc.api_base());
        q->set_auth_token("tok-1");
        return q;
    }
    static PostQueue::Item event(int i) {
        return {"/esports/events", R"({"i":)" + std::to_string(i) + "}", "ev" + std::to_string(i)};
    }
};

TEST_F(PostQueueTest, RetriesOnlyServerFailuresWithThePolicysWaits) {
    struct Case {
        char const* what;
        PostQueue::Policy policy;
        int status;
        std::size_t posts;
        std::vector<long long> waits_ms;
        std::vector<std::string> outcomes;
    };
    std::vector<Case> const cases = {
        {"esports 503", {128, 3, {1, 2, 4}}, 503, 3, {1000, 2000}, {"retry", "retry", "desistindo"}},
        {"short list repeats", {128, 4, {2}}, 500, 4, {2000, 2000, 2000}, {"retry", "retry", "retry", "desistindo"}},
        {"empty list is 1 s", {128, 2, {}}, 502, 2, {1000}, {"retry", "desistindo"}},
        {"no attempts is one", {128, 0, {5}}, 503, 1, {}, {"desistindo"}},
        {"404 not retried", {128, 3, {1, 2, 4}}, 404, 1, {}, {"descartado (nao retentavel)"}},
        {"401 not retried", {128, 3, {1, 2, 4}}, 401, 1, {}, {"descartado (nao retentavel)"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string label = "c";
        label += std::to_string(&c - cases.data());
        svc.server().clear_requests();
        svc.script_esports_events({FakeService::error_with_body(c.status)});
        clock = std::make_shared<RecordingClock>();
        auto q = make_queue("Esports", c.policy);
        q->start();
        q->enqueue({"/esports/events", "{}", label});
        ASSERT_TRUE(eventually(
            [&] { return lines_with(log, "[Esports] POST " + label + " HTTP ").size() == c.outcomes.size(); }));
        auto const waits = clock->waits_ms();
        q->stop();
        EXPECT_EQ(waits, c.waits_ms);
        EXPECT_EQ(svc.server().count("POST", "/api/esports/events"), c.posts);
        auto const lines = lines_with(log, "[Esports] POST " + label + " HTTP " + std::to_string(c.status));
        ASSERT_EQ(lines.size(), c.outcomes.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string const tail = std::string(kDash) + c.outcomes[i];
            EXPECT_EQ(lines[i].substr(lines[i].size() - tail.size()), tail) << lines[i];
            // The 500-byte error body is cut to its first 160 bytes.
            std::string const body = FakeService::error_with_body(c.status).body.substr(0, 160);
            EXPECT_NE(lines[i].find(" body=" + body + kDash), std::string::npos) << lines[i];
        }
    }
}

TEST_F(PostQueueTest, SecondAttemptSuccessAndTransportFailures) {
    svc.script_esports_events({Reply::status_only(503), Reply::json("{}")});
    auto q = make_queue("Esports", {128, 3, {1, 2, 4}});
    q->start();
    q->enqueue(event(1));
    ASSERT_TRUE(eventually([&] { return log.contains("[Esports] ev1 OK na tentativa 2"); }));
    q->stop();

    // Nobody listens: status 0, the client's error in parentheses, retried.
    std::string dead_origin;
    {
        peers::PeerServer gone(peers::PeerServer::Scheme::https);
        ASSERT_TRUE(gone.start());
        dead_origin = gone.url();
    }
    auto q2 = make_queue("Frames", {64, 2, {2}});
    q2->set_api_base(dead_origin + "/api/");
    q2->start();
    q2->enqueue({"/esports/ingame/frames", "{}", "frames"});
    ASSERT_TRUE(eventually([&] { return log.contains(std::string("[Frames] POST frames HTTP 0 (")); }));
    ASSERT_TRUE(eventually([&] { return log.contains(std::string(kDash) + "desistindo"); }));
    EXPECT_TRUE(log.contains(std::string(kDash) + "retry"));
    EXPECT_FALSE(log.contains("tok-1"));
}

TEST_F(PostQueueTest, FullQueueKeepsTheNewestAndNeedsBaseAndToken) {
    // The first item holds the worker in its POST while ten more arrive.
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::milliseconds(300);
    svc.script_esports_events({slow, Reply::json("{}")});
    auto q = make_queue("League", {8, 2, {5}});
    q->start();
    q->enqueue(event(0));
    ASSERT_TRUE(svc.server().wait_for_requests(1, std::chrono::seconds(10)));
    for (int i = 1; i <= 10; ++i) q->enqueue(event(i));
    ASSERT_TRUE(eventually([&] { return svc.esports_events().size() == 9; }));
    q->stop();
    std::vector<int> got;
    for (auto const& e : svc.esports_events()) got.push_back(e["i"].get<int>());
    EXPECT_EQ(got, (std::vector<int>{0, 3, 4, 5, 6, 7, 8, 9, 10}));

    // Without a token the item is dropped at once; a later token does not bring it back.
    auto q2 = make_queue("RemoteCtrl", {64, 1, {}});
    q2->set_auth_token("");
    q2->start();
    q2->enqueue(event(42));
    ASSERT_TRUE(eventually([&] { return log.contains("[RemoteCtrl] ev42 descartado: sem api_base/token"); }));
    q2->set_auth_token("tok-2");
    q2->enqueue(event(43));
    ASSERT_TRUE(eventually([&] { return svc.esports_events().size() == 10; }));
    q2->stop();
    EXPECT_EQ(svc.esports_events().back()["i"], 43);
    EXPECT_EQ(svc.server().requests("POST", "/api/esports/events").back().header("Authorization"), "Bearer tok-2");
}

// A post goes with the token of the login it was queued under or not at
// all: a logout or another account's login while it waits for its retry, or
// behind another post, drops it; what the new login queues goes with its own.
TEST_F(PostQueueTest, APostNeverOutlivesTheLoginItWasQueuedUnder) {
    for (std::string const next : {"", "tok-B"}) {
        SCOPED_TRACE("next token \"" + next + "\"");
        svc.server().clear_requests();
        clock = std::make_shared<RecordingClock>();
        auto q = make_queue("Esports", {8, 3, {5}});
        std::atomic<bool> changed{false};
        // The first post is refused while the login changes.
        svc.server().on("POST", "/api/esports/events", [&](peers::RecordedRequest const&) {
            if (!changed.exchange(true)) {
                q->set_auth_token(next);
                return Reply::json("{}", 503);
            }
            return Reply::json("{}");
        });
        int const base = next.empty() ? 10 : 20;
        auto dropped = [&](int i) {
            return log.contains("ev" + std::to_string(base + i) + " descartado: a sessao que o enfileirou terminou");
        };
        q->start();
        q->enqueue(event(base + 1));
        q->enqueue(event(base + 2));
        ASSERT_TRUE(eventually([&] { return dropped(1) && dropped(2); }));
        q->enqueue(event(base + 3));
        if (!next.empty()) {
            ASSERT_TRUE(eventually([&] { return svc.server().requests("POST", "/api/esports/events").size() == 2; }));
        }
        q->stop();
        std::vector<std::string> sent;
        for (auto const& r : svc.server().requests("POST", "/api/esports/events"))
            sent.push_back(r.body + " " + r.header("Authorization"));
        std::vector<std::string> expected{R"({"i":)" + std::to_string(base + 1) + "} Bearer tok-1"};
        if (!next.empty()) expected.push_back(R"({"i":)" + std::to_string(base + 3) + "} Bearer tok-B");
        EXPECT_EQ(sent, expected);
    }
}

TEST_F(PostQueueTest, ApiBaseLosesOneTrailingSlash) {
    PostQueue q("Esports", {128, 3, {1}}, clock);
    q.set_api_base("https://x/api/");
    EXPECT_EQ(q.current_state().lock()->api_base, "https://x/api");
    q.set_api_base("https://x/api//");
    EXPECT_EQ(q.current_state().lock()->api_base, "https://x/api/");
}

TEST_F(PostQueueTest, StoppedQueueDropsUntilRestartedWithItsSettings) {
    auto q = make_queue("RemoteCtrl", {64, 1, {}});
    q->start();
    q->stop();
    q->stop();
    q->enqueue(event(1));
    EXPECT_TRUE(q->current_state().lock()->items.empty());
    q->start();
    q->enqueue(event(2));
    ASSERT_TRUE(eventually([&] { return svc.esports_events().size() == 1; }));
    EXPECT_EQ(svc.esports_events()[0]["i"], 2);
    EXPECT_EQ(svc.server().requests("POST", "/api/esports/events")[0].header("Authorization"), "Bearer tok-1");
}

TEST_F(PostQueueTest, StopEndsAWaitBetweenAttemptsAndJoins) {
    // A real clock: the 4 s wait must end at once when stop comes.
    svc.script_esports_events({Reply::status_only(503)});
    PostQueue q("Esports", {128, 3, {4}});
    q.set_api_base(svc.api_base());
    q.set_auth_token("tok-1");
    q.start();
    q.enqueue(event(1));
    ASSERT_TRUE(eventually([&] { return log.contains("retry"); }));
    auto const before = std::chrono::steady_clock::now();
    q.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1500));
    EXPECT_FALSE(log.contains("worker preso"));
    EXPECT_EQ(svc.server().count("POST", "/api/esports/events"), 1u);
}

TEST_F(PostQueueTest, StopDuringASlowPostLetsTheWorkerGoAndItEndsOnItsOwn) {
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::milliseconds(800);
    svc.script_esports_events({slow});
    auto q = make_queue("Frames", {64, 2, {2}});
    q->start();
    q->enqueue(event(1));
    ASSERT_TRUE(svc.server().wait_for_requests(1, std::chrono::seconds(10)));
    std::weak_ptr<PostQueue::State> state = q->current_state();
    q->stop();
    EXPECT_TRUE(log.contains("[Frames] worker preso num POST; soltando a thread"));
    // A start right after runs a fresh worker beside the detached one.
    q->start();
    EXPECT_NE(q->current_state().lock(), state.lock());
    q->enqueue(event(2));
    q.reset();
    // The detached worker ends once its POST returns and frees its State.
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
}

}  // namespace
}  // namespace yonu::test
