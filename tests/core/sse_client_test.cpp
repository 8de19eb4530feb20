#include "desktop/core/sse_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "peers/harness/peer_server.h"

namespace yonu {
namespace {

using peers::PeerServer;
using peers::Reply;

std::vector<SseEvent> parse_all(std::string const& text, SseParseState& state, std::size_t* consumed = nullptr) {
    std::vector<SseEvent> out;
    auto const n = flush_events(
        text, [&](SseEvent const& e) { out.push_back(e); }, state);
    if (consumed) *consumed = n;
    return out;
}

TEST(SseFraming, Blocks) {
    struct Case {
        std::string text;
        std::vector<std::vector<std::string>> events;  // {event, data, id}
    };
    std::vector<Case> const cases = {
        {"event: cmd\ndata: {\"a\":1}\n\n", {{"cmd", "{\"a\":1}", ""}}},
        {"event: cmd\r\ndata: {\"a\":1}\r\n\r\n", {{"cmd", "{\"a\":1}", ""}}},
        {"data:x\n\ndata: x\n\ndata:  x\n\n", {{"", "x", ""}, {"", "x", ""}, {"", " x", ""}}},
        {"data: a\ndata: b\n\n", {{"", "a\nb", ""}}},
        {"data\ndata: x\n\n", {{"", "x", ""}}},  // an empty first data value adds nothing
        {": keep-alive\n\n", {}},
        {"id: 7\n\n", {}},
        {"event: ping\n\n", {{"ping", "", ""}}},
        {"event: a\nevent: b\nid: 3\ndata: d\n\n", {{"b", "d", "3"}}},
        {"Event: x\ndata: y\nfoo: bar\n\n", {{"", "y", ""}}},  // names are case-sensitive
        {"data: a\n\ndata: b\n\n", {{"", "a", ""}, {"", "b", ""}}},
    };
    for (auto const& c : cases) {
        SseParseState state;
        std::size_t used = 0;
        auto const got = parse_all(c.text, state, &used);
        EXPECT_EQ(used, c.text.size()) << c.text;
        ASSERT_EQ(got.size(), c.events.size()) << c.text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].event, c.events[i][0]) << c.text;
            EXPECT_EQ(got[i].data, c.events[i][1]) << c.text;
            EXPECT_EQ(got[i].id, c.events[i][2]) << c.text;
        }
    }
}

TEST(SseFraming, IncompleteBlocksWaitAndStateCarries) {
    SseParseState state;
    std::size_t used = 0;
    // LF followed by CR LF does not end a block.
    auto got = parse_all("data: a\n\r\ndata: b\n\nid: 9\nda", state, &used);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "a\nb");
    EXPECT_EQ(used, std::string("data: a\n\r\ndata: b\n\n").size());

    got = parse_all("id: 7\n\nretry: 3000\n\n", state);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(state.last_event_id, "7");
    EXPECT_EQ(state.retry, 3000);
    static char const with_nul[] = "id: x\0y\n\nretry: 12a\n\nretry: 2147483648\n\n";
    parse_all(std::string(with_nul, sizeof with_nul - 1), state);
    EXPECT_EQ(state.last_event_id, "7");
    EXPECT_EQ(state.retry, 3000);
    parse_all("id\n\n", state);
    EXPECT_EQ(state.last_event_id, "");
}

class SseClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer_.start());
        client_.set_timeouts({30000, 30000, 30000, 30000});  // tests of time-outs set their own
    }
    PeerServer peer_;
    SseClient client_;
    std::vector<SseEvent> events_;
    std::function<void(SseEvent const&)> collect() {
        return [this](SseEvent const& e) { events_.push_back(e); };
    }
};

TEST_F(SseClientTest, BlocksSplitAcrossReadsAreJoined) {
    Reply stream = Reply::event_stream({": hello\n\nevent: cm", "d\ndata: {\"x\"", ":1}\r\n\r", "\nid: 4",
                                        "2\nretry: 2500\n", "\ndata: one\n\ndata: two\n\n"});
    stream.chunk_delay = std::chrono::milliseconds(5);
    peer_.on("GET", "/remote/cmd/stream", stream);
    auto const r =
        client_.run(peer_.url("/remote/cmd/stream"),
                    {{"Authorization", "Bearer t"}, {"Last-Event-ID", "41"}, {"accept", "*/*"}}, collect(), {});
    EXPECT_TRUE(r.ended_clean);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.last_event_id, "42");
    EXPECT_EQ(r.retry, 2500);
    ASSERT_EQ(events_.size(), 3u);
    EXPECT_EQ(events_[0].event, "cmd");
    EXPECT_EQ(events_[0].data, "{\"x\":1}");
    EXPECT_EQ(events_[1].data, "one");
    EXPECT_EQ(events_[2].data, "two");

    auto const reqs = peer_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Accept"), "text/event-stream");
    EXPECT_EQ(reqs[0].header("User-Agent"), "YonuDesktop-SSE/1.0");
    EXPECT_EQ(reqs[0].header("Last-Event-ID"), "41");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
}

TEST_F(SseClientTest, RefusedStatusEndsAtOnce) {
    peer_.on("GET", "/s", Reply::json(R"({"error":"unauthorized"})", 401));
    auto const r = client_.run(peer_.url("/s"), {}, collect(), {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.error, "Status nao-200: 401");
    EXPECT_FALSE(r.ended_clean);
    EXPECT_TRUE(events_.empty());
}

TEST_F(SseClientTest, AbortFromAnotherThread) {
    peer_.on("GET", "/s", Reply::event_stream({"data: first\n\n"}, /*hold_open=*/true));
    std::promise<void> got_first;
    std::thread stopper([&, f = got_first.get_future()]() mutable {
        f.wait();
        client_.abort();
    });
    bool signalled = false;
    auto const t0 = std::chrono::steady_clock::now();
    auto const r = client_.run(peer_.url("/s"), {},
                               [&](SseEvent const& e) {
                                   events_.push_back(e);
                                   if (!signalled) {
                                       signalled = true;
                                       got_first.set_value();
                                   }
                               },
                               {});
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.error, "WinHttpQueryDataAvailable falhou");
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(events_.size(), 1u);

    auto const again = client_.run(peer_.url("/s"), {}, collect(), {});
    EXPECT_TRUE(again.aborted);
    EXPECT_EQ(again.error, "abortado antes de conectar");
    EXPECT_EQ(peer_.count("GET", "/s"), 1u);

    client_.reset();
    peer_.on("GET", "/s", Reply::event_stream({"data: x\n\n"}));
    EXPECT_TRUE(client_.run(peer_.url("/s"), {}, collect(), {}).ended_clean);
}

TEST_F(SseClientTest, SilenceEndsTheRunAfterTheReceiveTimeout) {
    peer_.on("GET", "/s", Reply::event_stream({"data: a\n\n"}, /*hold_open=*/true));
    client_.set_timeouts({5000, 5000, 5000, 800});
    auto const r = client_.run(peer_.url("/s"), {}, collect(), {});
    EXPECT_FALSE(r.aborted);
    EXPECT_FALSE(r.ended_clean);
    EXPECT_EQ(r.error, "WinHttpQueryDataAvailable falhou");
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(SseClientTest, KeepAliveCommentsHoldTheStreamOpen) {
    std::vector<std::string> pieces(8, ": ping\n\n");
    pieces.push_back("data: late\n\n");
    Reply stream = Reply::event_stream(pieces);
    stream.chunk_delay = std::chrono::milliseconds(100);
    peer_.on("GET", "/s", stream);
    client_.set_timeouts({5000, 5000, 5000, 600});  // shorter than the whole stream, longer than a gap
    auto const r = client_.run(peer_.url("/s"), {}, collect(), {});
    EXPECT_TRUE(r.ended_clean) << r.error;
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].data, "late");
}

TEST_F(SseClientTest, StopPredicateEndsWithoutError) {
    peer_.on("GET", "/s", Reply::event_stream({"data: a\n\n"}, /*hold_open=*/true));
    auto const r = client_.run(peer_.url("/s"), {}, collect(), [this] { return !events_.empty(); });
    EXPECT_FALSE(r.ended_clean);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(events_.size(), 1u);
}

// A server that writes up to `total` bytes of "data:" lines and never a
// blank line, counting what the client took before it hung up.
class EndlessLines {
public:
    explicit EndlessLines(std::uint64_t total) : total_(total) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessLines() {
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/s"; }
    std::uint64_t written() const { return written_.load(); }

private:
    void serve() {
        int const c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char request[4096];
        (void)::recv(c, request, sizeof request, 0);
        std::string const head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        std::string piece;
        while (piece.size() < std::size_t{64} * 1024) piece += "data: " + std::string(249, 'y') + "\n";
        while (written_ < total_) {
            auto const n = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            written_ += static_cast<std::uint64_t>(n);
        }
        ::close(c);
    }
    std::uint64_t total_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

TEST_F(SseClientTest, EndlessEventIsCutAtTheLimit) {
    EndlessLines server(std::uint64_t{100} << 20);
    auto const r = client_.run(server.url(), {}, collect(), {});
    EXPECT_TRUE(r.too_large);
    EXPECT_EQ(r.error, "evento maior que 1048576 bytes");
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.ended_clean);
    EXPECT_TRUE(events_.empty());
    // The client hung up soon after the limit: what the server got rid of
    // beyond it sits in the two socket buffers, not in the client.
    EXPECT_LT(server.written(), std::uint64_t{24} << 20);

    // A lower limit for one pending event; complete events under it still pass.
    client_.set_max_event_bytes(100);
    peer_.on("GET", "/s", Reply::event_stream({"data: " + std::string(90, 'a') + "\n\n", "data: b\n\n"}));
    auto const ok = client_.run(peer_.url("/s"), {}, collect(), {});
    EXPECT_TRUE(ok.ended_clean) << ok.error;
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(SseClientTest, ConnectionFailuresAndBadUrl) {
    auto r = client_.run("mailto:x", {}, collect(), {});
    EXPECT_EQ(r.error, "URL invalida: mailto:x");
    std::string const gone = peer_.url("/s");
    peer_.stop();
    r = client_.run(gone, {}, collect(), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error, "WinHttpSendRequest falhou");
}

TEST_F(SseClientTest, ExceptionOfTheCallbackLeavesTheRun) {
    peer_.on("GET", "/s", Reply::event_stream({"data: a\n\n"}, /*hold_open=*/true));
    EXPECT_THROW(client_.run(peer_.url("/s"), {}, [](SseEvent const&) { throw std::runtime_error("boom"); }, {}),
                 std::runtime_error);
    client_.close_handles();
}

}  // namespace
}  // namespace yonu
