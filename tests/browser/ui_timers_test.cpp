// The UI thread's timers on a fake clock: periods, replacement, kills from
// inside a callback, posted tasks and the loop's next wait.
#include "platform/ui_timers.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/fake_clock.h"

namespace yonu {
namespace {

using namespace std::chrono_literals;

TEST(UiTimers, PeriodicTimersFireOncePerPeriodAndCanBeReplaced) {
    auto clock = std::make_shared<testing::FakeClock>();
    platform::UiTimers timers(clock);
    int a = 0, b = 0;
    EXPECT_EQ(timers.set(1, 42, 500ms, [&] { ++a; }), 42u);
    timers.set(2, 42, 300ms, [&] { ++b; });  // another owner, same id
    EXPECT_EQ(timers.next_due(), 300ms);
    clock->advance(299ms);
    EXPECT_EQ(timers.run_due(), 0);
    clock->advance(1ms);
    EXPECT_EQ(timers.run_due(), 1);
    EXPECT_EQ(b, 1);
    clock->advance(200ms);
    timers.run_due();
    EXPECT_EQ(a, 1);
    // A long stall fires each timer once, not once per missed period.
    clock->advance(5s);
    timers.run_due();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);

    // Setting again replaces the period and the callback.
    timers.set(1, 42, 50ms, [&] { a += 10; });
    EXPECT_EQ(timers.period(1, 42), 50ms);
    clock->advance(50ms);
    timers.run_due();
    EXPECT_EQ(a, 12);
    EXPECT_TRUE(timers.kill(1, 42));
    EXPECT_FALSE(timers.kill(1, 42));
    EXPECT_FALSE(timers.running(1, 42));
    EXPECT_FALSE(timers.period(1, 42).has_value());
}

TEST(UiTimers, CallbacksMayKillOrSetTimers) {
    auto clock = std::make_shared<testing::FakeClock>();
    platform::UiTimers timers(clock);
    int once = 0, other = 0;
    timers.set(1, 43, 100ms, [&] {
        ++once;
        timers.kill(1, 43);
        timers.kill(1, 44);  // due in the same pass: must not run
    });
    timers.set(1, 44, 100ms, [&] { ++other; });
    clock->advance(1s);
    timers.run_due();
    timers.run_due();
    EXPECT_EQ(once + other, 1);
    EXPECT_FALSE(timers.next_due().has_value());

    int restarted = 0;
    timers.set(3, 1, 10ms, [&] {
        ++restarted;
        timers.set(3, 1, 1000ms, [&] { restarted += 100; });
    });
    clock->advance(10ms);
    timers.run_due();
    EXPECT_EQ(restarted, 1);
    EXPECT_EQ(timers.next_due(), 1000ms);
}

TEST(UiTimers, PostedTasksRunOnTheNextPassFromAnyThread) {
    auto clock = std::make_shared<testing::FakeClock>();
    platform::UiTimers timers(clock);
    std::vector<int> order;
    std::thread t([&] { timers.post([&] { order.push_back(1); }); });
    t.join();
    timers.post([&] { order.push_back(2); });
    EXPECT_EQ(timers.next_due(), 0ms);
    EXPECT_EQ(timers.run_due(), 2);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(timers.run_due(), 0);
}

}  // namespace
}  // namespace yonu
