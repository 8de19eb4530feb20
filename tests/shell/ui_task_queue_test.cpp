#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

class UiTaskQueueTest : public ShellTest {};

TEST_F(UiTaskQueueTest, PostsFromManyThreadsRunOnceEachInTheOrderOfTheirAppends) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::mutex order_mutex;
    std::vector<int> appended;  // the order in which posts were appended
    std::vector<int> ran;       // UI thread only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                int const id = t * kPerThread + i;
                std::lock_guard<std::mutex> lock(order_mutex);  // makes the append order observable
                appended.push_back(id);
                post_to_ui_thread([&ran, id] { ran.push_back(id); });
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(run_until([&] { return ran.size() == appended.size(); }));
    drain_now();
    EXPECT_EQ(ran, appended);
}

TEST_F(UiTaskQueueTest, ClosurePostedFromAClosureRunsAfterEverythingAlreadyQueued) {
    std::vector<std::string> ran;
    post_to_ui_thread([&] {
        ran.push_back("first");
        post_to_ui_thread([&] { ran.push_back("posted by first"); });
        EXPECT_EQ(ran.size(), 1u);  // a post from the UI thread never runs inside the call
    });
    post_to_ui_thread([&] { ran.push_back("second"); });
    ASSERT_TRUE(run_until([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "posted by first"}));
}

TEST_F(UiTaskQueueTest, BeforeTheDispatcherPostsWaitAndAfterShutdownTheyNeverRun) {
    destroy_task_window();
    int ran = 0;
    post_to_ui_thread([&] { ++ran; });
    platform::ui_timers().run_due();
    EXPECT_EQ(ran, 0);
    ASSERT_TRUE(create_task_window());
    ASSERT_TRUE(run_until([&] { return ran == 1; }));

    destroy_task_window();
    post_to_ui_thread([&] { ++ran; });
    for (int i = 0; i < 5; ++i) platform::ui_timers().run_due();
    EXPECT_EQ(ran, 1);
}

// The shutdown's last step: what is still queued, and whatever a late
// worker posts, is let go at once (the services it holds end now, not at
// process exit) and never runs.
TEST_F(UiTaskQueueTest, AfterTheQueueClosesPostsAreLetGoAndNeverRun) {
    int ran = 0;
    auto held = std::make_shared<int>(0);
    post_to_ui_thread([&ran, held] { ++ran; });
    close_ui_task_queue();
    EXPECT_EQ(held.use_count(), 1);
    std::thread([&ran, held] { post_to_ui_thread([&ran, held] { ++ran; }); }).join();
    EXPECT_EQ(held.use_count(), 1);
    for (int i = 0; i < 5; ++i) platform::ui_timers().run_due();
    drain_now();
    EXPECT_EQ(ran, 0);
    // A new dispatcher (the next test's) opens it again.
    ASSERT_TRUE(create_task_window());
    post_to_ui_thread([&ran] { ++ran; });
    ASSERT_TRUE(run_until([&] { return ran == 1; }));
}

// A worker that outlived the shutdown's bounded wait still posts and logs
// while the process exits and destroys its statics: that must not touch
// freed memory (under AddressSanitizer the child would end with its report).
TEST(UiTaskQueueAtExit, AWorkerPostingAndLoggingWhileTheProcessExitsIsHarmless) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string const log =
        (std::filesystem::temp_directory_path() / ("yonu-exit-" + std::to_string(::getpid()) + ".log")).string();
    EXPECT_EXIT(
        {
            set_debug_log_path_for_tests(log + std::string(64, 'x'));  // long: kept on the heap
            std::thread([] {
                for (;;) {
                    post_to_ui_thread([] {});
                    dbg_log("[Yonu] late worker");
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    std::error_code ec;
    std::filesystem::remove(log + std::string(64, 'x'), ec);
}

}  // namespace
}  // namespace yonu
