// The fake-peer harness that the other tests and fake peers build on.
#include "peers/harness/peer_server.h"

#include <gtest/gtest.h>

#include "desktop/core/http_client.h"

namespace yonu::peers {
namespace {

TEST(PeerServer, RoutesSequencesHandlersAndFallback) {
    PeerServer peer;
    peer.on_sequence("GET", "/seq", {Reply::json("1"), Reply::json("2", 201)});
    peer.on("POST", "/echo/*", Handler([](RecordedRequest const& r) {
                return Reply::text(r.method + " " + r.path + " " + r.query + " " + r.body);
            }));
    peer.on("GET", "/over", Reply::json("old"));
    peer.on("*", "/over", Reply::json("new"));
    peer.set_fallback(Reply::text("none", 418));
    ASSERT_TRUE(peer.start());

    HttpClient c;
    c.set_timeouts({30000, 30000, 30000, 30000}, {30000, 30000, 30000, 30000});
    EXPECT_EQ(c.get(peer.url("/seq")).body, "1");
    auto r = c.get(peer.url("/seq"));
    EXPECT_EQ(r.body, "2");
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(c.get(peer.url("/seq")).body, "2");
    EXPECT_EQ(c.post(peer.url("/echo/a%20b?x=1"), "hi").body, "POST /echo/a%20b x=1 hi");
    EXPECT_EQ(c.get(peer.url("/over")).body, "new");
    r = c.get(peer.url("/nothing"));
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "none");

    EXPECT_TRUE(peer.wait_for_requests(6, std::chrono::seconds(5)));
    EXPECT_EQ(peer.count("GET", "/seq"), 3u);
    EXPECT_EQ(peer.count("*", "/echo/*"), 1u);
    peer.clear_requests();
    EXPECT_TRUE(peer.requests().empty());
}

TEST(PeerServer, BodiesAreCountedButKeptOnlyUpToTheLimit) {
    PeerServer peer(PeerServer::Scheme::https);
    peer.on("PUT", "/big", Reply::json("{}"));
    peer.set_body_keep_limit(10);
    ASSERT_TRUE(peer.start());
    HttpClient c;
    c.set_timeouts({30000, 30000, 30000, 30000}, {30000, 30000, 30000, 30000});
    c.set_ca_file(peer.ca_file());
    ASSERT_TRUE(c.put(peer.url("/big"), std::string(100000, 'b')).ok);
    auto const reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body_size, 100000u);
    EXPECT_EQ(reqs[0].body, std::string(10, 'b'));
}

TEST(PeerServer, StopEndsDelaysAndHeldStreams) {
    PeerServer peer;
    Reply slow = Reply::json("{}");
    slow.delay = std::chrono::minutes(5);
    peer.on("GET", "/slow", slow);
    peer.on("GET", "/stream", Reply::event_stream({"data: a\n\n"}, true));
    ASSERT_TRUE(peer.start());
    std::thread a([&] { HttpClient().get(peer.url("/slow")); });
    std::thread b([&] { HttpClient().get(peer.url("/stream")); });
    ASSERT_TRUE(peer.wait_for_requests(2, std::chrono::seconds(5)));
    auto const t0 = std::chrono::steady_clock::now();
    peer.stop();
    a.join();
    b.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace yonu::peers
