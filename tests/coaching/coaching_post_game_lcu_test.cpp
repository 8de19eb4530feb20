// Post-game coaching with the League client link connected to the fake
// League client: the summary comes from its end-of-game block and the
// ranked lookup from its ranked stats, as the shell wires them.
#include <gtest/gtest.h>

#include <memory>

#include "coaching/coaching_test_support.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/league/lcu_service.h"
#include "league/fake_client_process.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

TEST(CoachingPostGameLcuTest, SummaryAndLeaguePointsFromTheLeagueClient) {
    testing::CoachingSandbox sandbox;
    testing::FakeClientProcess client;
    ASSERT_TRUE(client.start());
    peers::FakeService fake;
    ASSERT_TRUE(fake.start());
    platform::set_default_ca_file(fake.ca_file());

    LcuTiming timing;
    timing.detect_retry = milliseconds(20);
    timing.gameflow_period = milliseconds(20);
    LcuProcessProbe probe;
    probe.find_processes = [&client](std::wstring const& name) {
        std::vector<ProcessInfo> mine;
        for (auto const& p : find_processes_by_name(name))
            if (p.pid == static_cast<uint32_t>(client.pid())) mine.push_back(p);
        return mine;
    };
    auto link = std::make_shared<LcuService>(timing, probe);
    link->start([](GameflowPhase, json const&) {});
    ASSERT_TRUE(testing::eventually([&] { return link->connected.load(); }));

    CoachingOptions options;
    options.clock = std::make_shared<testing::FakeClock>();
    CoachingService svc(options);
    svc.set_api_base_url(fake.api_base());
    svc.set_auth_token("tok");
    svc.lcu = link;
    svc.set_self_puuid("puuid-local");
    // Before the game: GOLD I 90 (the fixture's client now reports GOLD II 45).
    svc.capture_pre_game_ranked_snapshot("RANKED_SOLO_5x5", "GOLD", "I", 90);
    std::weak_ptr<LcuService> weak = link;
    svc.on_post_game("BR1_754", 420, [weak](std::string const& q, std::string& t, std::string& d, int& lp) {
        auto l = weak.lock();
        if (!l) return false;
        auto const snap = l->get_ranked_snapshot(q);
        t = snap.tier;
        d = snap.division;
        lp = snap.league_points;
        return snap.ranked;
    });
    ASSERT_TRUE(sandbox.wait_for("[Coaching] POST_GAME_SUMMARY enviado pro match BR1_754 (lp_valid=1)"));
    EXPECT_TRUE(sandbox.has("[Coaching] post-game-summary via LCU OK try=0 match=BR1_754 mvp="));
    EXPECT_EQ(fake.server().count("GET", "/api/matches/BR1_754/post-game-summary"), 0u);
    json trig;
    ASSERT_TRUE(testing::eventually([&] {
        auto envs = fake.coaching_envelopes();
        if (!envs.empty()) trig = envs[0]["trigger"];
        return !envs.empty();
    }));
    EXPECT_EQ(trig["selfChamp"], "Ahri");
    EXPECT_EQ(trig["outcome"], "win");
    EXPECT_EQ(trig["demotedTo"], "Gold II");
    EXPECT_EQ(trig["lpDelta"], (45 - 90) - 100);
    link->stop();
}

}  // namespace
}  // namespace yonu
