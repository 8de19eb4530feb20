#include <vector>

#include "desktop/shell/game_watcher.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

// A watcher whose world is a script: the game process, the engine and what
// was asked of them.
class GameWatcherTest : public ShellTest {
protected:
    WatcherHooks hooks() {
        WatcherHooks h;
        h.game_running = [this] { return game; };
        h.heartbeat = [this](std::string const& token, std::string const& riot) {
            heartbeats.push_back(token + "|" + heartbeat_body(riot));
        };
        h.recorder_exists = [this] { return recorder; };
        h.engine_running = [this] { return engine; };
        h.start_engine = [this] {
            ++starts;
            engine = true;
        };
        h.engine_busy = [this] { return busy; };
        h.shutdown_engine = [this] {
            ++shutdowns;
            engine = false;
        };
        h.end_pipeline = [this] { ++pipeline_ends; };
        h.clock = clock_;
        return h;
    }
    void login(std::string const& riot = "Eu Mesmo#BR1") {
        set_auth_token_member("tok");
        set_riot_id_member(riot);
        g_app.logged_in = true;
    }

    bool game = false, recorder = true, engine = false, busy = false;
    int starts = 0, shutdowns = 0, pipeline_ends = 0;
    std::vector<std::string> heartbeats;
};

TEST_F(GameWatcherTest, HeartbeatAtTheFirstLoggedInTickAndEveryThirtiethKeptAcrossLogout) {
    GameWatcher w(hooks());
    w.tick();  // logged out: nothing
    EXPECT_TRUE(heartbeats.empty());
    login();
    w.tick();
    ASSERT_EQ(heartbeats.size(), 1u);
    EXPECT_EQ(heartbeats[0], R"(tok|{"gameName":"Eu Mesmo","tagLine":"BR1"})");
    for (int i = 0; i < 29; ++i) w.tick();
    EXPECT_EQ(heartbeats.size(), 1u);
    w.tick();
    EXPECT_EQ(heartbeats.size(), 2u);
    g_app.logged_in = false;
    for (int i = 0; i < 50; ++i) w.tick();
    g_app.logged_in = true;
    for (int i = 0; i < 29; ++i) w.tick();
    EXPECT_EQ(heartbeats.size(), 2u);  // logged-out ticks do not count
    w.tick();
    EXPECT_EQ(heartbeats.size(), 3u);
    EXPECT_EQ(starts, 0);  // the game never ran
}

TEST_F(GameWatcherTest, HeartbeatBodyIsNullWithoutACompleteRiotId) {
    for (std::string riot : {"", "SemTag", "Nome#", "#BR1"}) EXPECT_EQ(heartbeat_body(riot), "null") << riot;
}

TEST_F(GameWatcherTest, GameAppearingStartsTheEngineOnceAndFifteenMissesEndTheMatch) {
    login();
    GameWatcher w(hooks());
    game = true;
    w.tick();
    w.tick();
    EXPECT_EQ(starts, 1);
    game = false;
    g_app.in_game_pipeline = true;
    for (int i = 0; i < 14; ++i) w.tick();
    EXPECT_EQ(pipeline_ends, 0);
    w.tick();
    EXPECT_EQ(pipeline_ends, 1);
    EXPECT_EQ(shutdowns, 0);
    EXPECT_FALSE(w.game_seen());
}

TEST_F(GameWatcherTest, OutsideAMatchTheIdleEngineGoesDownButNotWhileRecordingOrStreaming) {
    login();
    GameWatcher w(hooks());
    game = true;
    w.tick();
    game = false;
    busy = true;
    for (int i = 0; i < 15; ++i) w.tick();
    EXPECT_EQ(shutdowns, 0);
    EXPECT_TRUE(engine);

    game = true;
    w.tick();  // back: counts as newly started, the engine already runs
    EXPECT_EQ(starts, 1);
    game = false;
    busy = false;
    for (int i = 0; i < 15; ++i) w.tick();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_TRUE(logged("[Yonu] LoL.exe gone for 30s — shutting down recorder."));
}

TEST_F(GameWatcherTest, AGameBackBeforeTheFifteenthMissStopsNothing) {
    login();
    GameWatcher w(hooks());
    game = true;
    w.tick();
    game = false;
    for (int i = 0; i < 10; ++i) w.tick();
    game = true;
    w.tick();
    EXPECT_EQ(w.misses(), 0);
    game = false;
    for (int i = 0; i < 14; ++i) w.tick();
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(starts, 1);
}

TEST_F(GameWatcherTest, LoggingOutForgetsTheGame) {
    login();
    GameWatcher w(hooks());
    game = true;
    w.tick();
    engine = false;  // the engine went away meanwhile
    g_app.logged_in = false;
    w.tick();
    g_app.logged_in = true;
    w.tick();
    EXPECT_EQ(starts, 2);
}

TEST_F(GameWatcherTest, TheLoopSleepsOnTheClockAndEndsWhenToldTo) {
    login();
    g_app.watcher_running = true;
    auto h = hooks();
    int ticks = 0;
    h.game_running = [&] {
        if (++ticks == 3) g_app.watcher_running = false;
        return false;
    };
    GameWatcher(h).run();
    EXPECT_EQ(ticks, 3);
    // Two full naps of 2 s, then the loop ended.
    EXPECT_EQ(clock_->elapsed(), std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace yonu
