#include <atomic>
#include <cstdlib>

#include "desktop/coaching/audio_player.h"
#include "desktop/coaching/coaching_service.h"
#include "desktop/shell/coaching_outputs.h"
#include "desktop/shell/main_win.h"
#include "desktop/shell/match_road.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

class ShutdownTest : public ShellTest {
protected:
    void TearDown() override {
        set_shutdown_timing({});
        g_match_road = {};
        g_app.cef_initialized = false;
        ShellTest::TearDown();
    }
};

TEST_F(ShutdownTest, ABrowserThatNeverClosesIsWaitedForThenLeftBehind) {
    EXPECT_EQ(ShutdownTiming{}.browser_close_wait, std::chrono::milliseconds(3000));
    set_shutdown_timing({std::chrono::milliseconds(50), std::chrono::milliseconds(200), std::chrono::milliseconds(50)});
    g_app.cef_initialized = true;
    g_app.browser_alive = true;  // nothing will ever report its close
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(shutdown_program(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    std::string const text = log_text();
    auto const waited = text.find("[Yonu] Browser nao fechou em 3s — seguindo com CefShutdown.");
    auto const done = text.find("[Yonu] Encerrado.");
    ASSERT_NE(waited, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(text.find("[Yonu] Encerrando..."), waited);
    EXPECT_LT(waited, done);
}

TEST_F(ShutdownTest, AMatchStillOnEndsFirstAndItsRecordingIsWaitedFor) {
    set_shutdown_timing(
        {std::chrono::milliseconds(5000), std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    g_app.in_game_pipeline = true;
    std::string reason;
    g_match_road.stop_in_game_pipeline = [&](std::string const& r) {
        reason = r;
        g_app.in_game_pipeline = false;
        g_finalize_inflight = 1;
        // The finish completes on a worker and reports back on the UI thread.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            post_to_ui_thread([] { g_finalize_inflight = 0; });
        }).detach();
    };
    EXPECT_EQ(shutdown_program(), 0);
    EXPECT_EQ(reason, "programa encerrando");
    EXPECT_EQ(g_finalize_inflight.load(), 0);
    EXPECT_FALSE(logged("Gravacao ainda finalizando"));
}

// The coaching worker's voice receiver reads the voice player's slot, which
// the shutdown empties. Something else may still hold the service (a shell
// worker with its copy): the worker must have ended all the same before the
// slots go, and no coach line may reach the player afterwards.
TEST_F(ShutdownTest, TheCoachingWorkerEndsBeforeTheSlotsItReadsAreEmptied) {
    set_shutdown_timing({std::chrono::milliseconds(50), std::chrono::milliseconds(50), std::chrono::milliseconds(50)});
    ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
    auto player = std::make_shared<AudioPlayer>();
    g_app.audio_player = player;
    auto service = std::make_shared<CoachingService>();
    g_app.coaching = service;
    connect_coaching_outputs(service);
    std::atomic<int> lines{0};
    service->enqueue_job([raw = service.get(), &lines] {
        CoachingInsight insight;
        insight.id = "late";
        insight.audioPath = "/cache/late.mp3";
        CoachingService::NativeAudioCallback voice;
        {
            std::lock_guard<std::mutex> lock(raw->callbacks_mutex);
            voice = raw->on_native_audio;
        }
        // As a busy match would: coach lines until the service shuts down.
        while (raw->worker_sleep(1)) {
            voice(insight);
            ++lines;
        }
    });
    ASSERT_TRUE(run_until([&] { return lines.load() > 0; }));

    EXPECT_EQ(shutdown_program(), 0);
    EXPECT_EQ(g_app.coaching, nullptr);
    EXPECT_EQ(g_app.audio_player, nullptr);
    int const after = lines.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(lines.load(), after);
    service.reset();
    player.reset();
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace yonu
