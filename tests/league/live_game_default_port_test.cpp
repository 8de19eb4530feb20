// Without an override the poller talks to the game's own port, 2999.
// Tests here share the CTest resource lock "port2999".
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/league/live_game.h"
#include "game/fake_game.h"

namespace yonu {
namespace {

TEST(LiveGameDefaultPort, PollsTheGameOnPort2999) {
    unsetenv("YONU_LIVE_CLIENT_ORIGIN");
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/live_game.json");
    peers::FakeGame game(nlohmann::json::parse(in));
    if (!game.start(2999)) GTEST_SKIP() << "port 2999 is taken by another program";
    LiveGameService svc(LiveGameTiming{std::chrono::milliseconds(1)});
    svc.start(0, nullptr);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (svc.get_events().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    svc.stop();
    ASSERT_EQ(svc.get_events().size(), 1u);
    EXPECT_EQ(svc.get_events()[0].eventName, "GameStart");
    EXPECT_TRUE(svc.connected.load());
}

}  // namespace
}  // namespace yonu
