// F8 during a match: the press reaches hotkey id 1 on the UI thread, beeps
// and reports the bookmark, only with a login and only to an https API.
#include <algorithm>
#include <cstdlib>

#include "harness/peer_server.h"
#include "platform/http.h"
#include "road_fixture.h"

namespace yonu {
namespace {

using peers::PeerServer;
using peers::Reply;

class BookmarkTest : public testing::RoadTest {
protected:
    void SetUp() override {
        RoadTest::SetUp();
        service.on("POST", "/api/coaching/bookmark", Reply::json("{}"));
        ASSERT_TRUE(service.start());
        platform::set_default_ca_file(peers::test_pki().ca_file);
        ::setenv("YONU_API_BASE", service.url("/api").c_str(), 1);
        register_bookmark_hotkey();
        ASSERT_TRUE(bookmark_hotkey_registered());
    }
    void TearDown() override {
        platform::set_default_ca_file("");
        RoadTest::TearDown();
    }
    void press() {
        hotkeys->press(kBookmarkHotkeyId);
        drain_now();
    }
    PeerServer service{PeerServer::Scheme::https};
};

TEST_F(BookmarkTest, LoggedOutOnlyTheDebuggerLine) {
    press();
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(take(), std::vector<std::string>{"debug:[Coach] bookmark F8 ignorado: sem auth token\n"});
    EXPECT_EQ(service.count("POST", "/api/coaching/bookmark"), 0u);
}

TEST_F(BookmarkTest, LoggedInEachPressBeepsAndPostsOnce) {
    set_auth_token_member("tok-f8");
    press();
    press();
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    auto const requests = service.requests("POST", "/api/coaching/bookmark");
    ASSERT_EQ(requests.size(), 2u);
    for (auto const& r : requests) {
        EXPECT_EQ(r.body, R"({"source":"desktop"})");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-f8");
    }
    auto const seen_calls = calls();
    EXPECT_EQ(std::count(seen_calls.begin(), seen_calls.end(), "beep"), 2);
    EXPECT_EQ(std::count(seen_calls.begin(), seen_calls.end(), "debug:[Coach] bookmark F8 → status=200 ok=1\n"), 2);
    for (auto const& c : seen_calls) EXPECT_EQ(c.find("tok-f8"), std::string::npos) << c;
}

TEST_F(BookmarkTest, AnApiWithoutHttpsGetsNoBearer) {
    PeerServer plain;
    plain.on("POST", "/api/coaching/bookmark", Reply::json("{}"));
    ASSERT_TRUE(plain.start());
    ::setenv("YONU_API_BASE", plain.url("/api").c_str(), 1);
    set_auth_token_member("tok-f8");
    press();
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    EXPECT_EQ(plain.count("POST", "/api/coaching/bookmark"), 0u);
    EXPECT_TRUE(seen("beep"));
}

TEST_F(BookmarkTest, AfterTheGameTheKeyIsGivenBackAndPressesDoNothing) {
    set_auth_token_member("tok-f8");
    unregister_bookmark_hotkey();
    EXPECT_FALSE(bookmark_hotkey_registered());
    press();
    ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace yonu
