// The remote control's command stream against the fake service: back-off
// with jitter, the server's "retry", Last-Event-ID across reconnections, a
// refused token waiting for a new one. Time is the test's clock.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/reporting/remote_control_service.h"
#include "remote_test_support.h"

namespace yonu::testing {
namespace {

using peers::FakeService;
using peers::Reply;
using std::chrono::milliseconds;

constexpr char kToken[] = "tok-remote-Qx81";

class RemoteStream : public test::ServiceFixture {
protected:
    void TearDown() override {
        if (remote) remote->stop();
    }
    void make(RemoteTestClock::Hold hold = {}) {
        clock = std::make_shared<RemoteTestClock>(std::move(hold));
        remote = std::make_unique<RemoteControlService>(clock);
        remote->set_api_base(svc.api_base());
        remote->set_auth_token(kToken);
    }
    // The delays of the "reconectando em" lines, in order, with their reasons.
    std::vector<std::pair<std::string, int>> delays() const {
        std::vector<std::pair<std::string, int>> out;
        std::regex const re("\\[RemoteCtrl\\] (.*) — reconectando em ([0-9]+)ms$");
        for (auto const& line : test::lines_with(log, "reconectando em")) {
            std::smatch m;
            if (std::regex_search(line, m, re)) out.emplace_back(m[1].str(), std::stoi(m[2].str()));
        }
        return out;
    }
    std::size_t connections() const { return svc.remote_stream_requests().size(); }

    std::shared_ptr<RemoteTestClock> clock;
    std::unique_ptr<RemoteControlService> remote;
};

void expect_jittered(int delay, int base) {
    EXPECT_GE(delay, base * 7 / 10) << "base " << base;
    EXPECT_LT(delay, base * 13 / 10) << "base " << base;
}

TEST_F(RemoteStream, FailuresBackOffDoublingToAMinuteWithJitter) {
    svc.script_remote_stream({Reply::status_only(503)});
    make();
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return delays().size() >= 8; }));
    remote->stop();

    auto const d = delays();
    int const bases[] = {3000, 6000, 12000, 24000, 48000, 60000, 60000, 60000};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(d[i].first, "SSE caiu: Status nao-200: 503");
        expect_jittered(d[i].second, bases[i]);
        EXPECT_TRUE(clock->waited(d[i].second)) << "the logged delay is the wait";
    }
    // Every connection carried the bearer; no log line did.
    for (auto const& r : svc.remote_stream_requests())
        EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

TEST_F(RemoteStream, HealthyStreamResetsBackOffRetryOverridesItAndTheLastIdIsSentBack) {
    svc.script_remote_stream({
        Reply::status_only(503),
        Reply::status_only(503),
        // Up long enough (the test moves time on while it is open), then closed cleanly.
        FakeService::remote_stream({FakeService::sse_block("ping", "{}", "42")}, false, milliseconds(400)),
        FakeService::remote_stream({FakeService::sse_block("", "", "", 500)}),
        Reply::status_only(503),
        FakeService::remote_stream({}, true),
    });
    make(hold_poll);
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return connections() >= 3; }));
    clock->advance(milliseconds(10000));
    ASSERT_TRUE(test::eventually([&] { return connections() >= 6; }));

    auto const d = delays();
    ASSERT_EQ(d.size(), 5u);
    expect_jittered(d[0].second, 3000);
    expect_jittered(d[1].second, 6000);
    EXPECT_EQ(d[2].first, "SSE fechou clean");
    expect_jittered(d[2].second, 3000);  // the healthy stream reset the back-off
    EXPECT_EQ(d[3].first, "SSE fechou clean");
    EXPECT_GE(d[3].second, 350);  // the server's retry of 500 ms
    EXPECT_LE(d[3].second, 649);
    expect_jittered(d[4].second, 6000);  // the retry left the back-off alone

    auto const reqs = svc.remote_stream_requests();
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].header("Accept"), "text/event-stream");
        EXPECT_EQ(reqs[i].header("Last-Event-ID"), i < 3 ? "" : "42") << "connection " << i;
    }
}

TEST_F(RemoteStream, RefusedTokenWaitsForANewOneAndReconnectsAtOnce) {
    svc.script_remote_stream({Reply::status_only(401), FakeService::remote_stream({}, true)});
    // Waits of an hour or more block in real time: only a new token ends them.
    make([](milliseconds d) { return hold_poll(d) || d >= std::chrono::hours(1); });
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return log.contains("SSE 401 — aguardando token novo"); }));
    // The line is written just before the wait starts.
    EXPECT_TRUE(test::eventually([&] { return clock->waited(RemoteControlService::kUnauthorizedWaitMs); }));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(connections(), 1u);

    remote->set_auth_token("tok-novo-Zz9");
    ASSERT_TRUE(test::eventually([&] { return connections() >= 2; }, milliseconds(5000)));
    EXPECT_EQ(svc.remote_stream_requests()[1].header("Authorization"), "Bearer tok-novo-Zz9");
    EXPECT_TRUE(delays().empty()) << "no back-off after a refused token";
    EXPECT_EQ(log.text().find("tok-novo-Zz9"), std::string::npos);
    EXPECT_EQ(log.text().find(kToken), std::string::npos);
}

TEST_F(RemoteStream, StopEndsTheWaitForANewTokenAtOnce) {
    svc.script_remote_stream({Reply::status_only(401)});
    make([](milliseconds d) { return hold_poll(d) || d >= std::chrono::hours(1); });
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return log.contains("SSE 401 — aguardando token novo"); }));
    auto const t0 = std::chrono::steady_clock::now();
    remote->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_FALSE(remote->is_running());
    remote->stop();  // a second stop does nothing
    EXPECT_EQ(static_cast<int>(test::lines_with(log, "[RemoteCtrl] stopped").size()), 1);
}

// The server's "retry" within bounds: 1 ms would reconnect in a busy loop,
// 2^31 - 1 ms (and its jitter, beyond 32 bits) would leave the phone unheard.
TEST_F(RemoteStream, ServerRetryIsHonouredWithinItsBounds) {
    svc.script_remote_stream({
        FakeService::remote_stream({FakeService::sse_block("", "", "", 1)}),
        FakeService::remote_stream({FakeService::sse_block("", "", "", 2147483647)}),
        Reply::status_only(503),
    });
    make(hold_poll);
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return delays().size() >= 3; }));
    remote->stop();
    auto const d = delays();
    auto const lo = RemoteControlService::kMinRetryMs;
    auto const hi = RemoteControlService::kMaxRetryMs;
    expect_jittered(d[0].second, static_cast<int>(lo));
    expect_jittered(d[1].second, static_cast<int>(hi));
    EXPECT_TRUE(clock->waited(d[1].second)) << "the logged delay is the wait";
    expect_jittered(d[2].second, 3000);  // neither retry moved the back-off
}

// A stream that sends lines and never ends an event is cut at the size
// limit and counts as a failure: the back-off doubles and a "retry" sent
// by the same server does not shorten it.
TEST_F(RemoteStream, EndlessEventIsCutAndBacksOff) {
    std::string const line = "data: " + std::string(1018, 'x') + "\n";
    std::string piece;
    while (piece.size() < std::size_t{64} * 1024) piece += line;
    std::vector<std::string> flood{FakeService::sse_block("", "", "", 1)};
    for (int i = 0; i < 24; ++i) flood.push_back(piece);  // 1.5 MiB, past the 1 MiB limit
    Reply endless = Reply::event_stream(flood, /*hold_open=*/true);
    svc.script_remote_stream({endless});
    make(hold_poll);
    remote->start();
    ASSERT_TRUE(test::eventually([&] { return delays().size() >= 3; }));
    remote->stop();
    auto const d = delays();
    int const bases[] = {3000, 6000, 12000};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(d[i].first, "SSE caiu: evento maior que 1048576 bytes");
        expect_jittered(d[i].second, bases[i]);
    }
}

}  // namespace
}  // namespace yonu::testing
