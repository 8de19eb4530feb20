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

}  // namespace
}  // namespace yonu
