#include "platform/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/fake_clock.h"

namespace yonu::platform {
namespace {

using namespace std::chrono_literals;

TEST(RealClock, WaitReturnsOnNotificationAndOnTimeout) {
    auto clock = real_clock();
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    std::thread t([&] {
        std::lock_guard<std::mutex> lock(m);
        flag = true;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(clock->wait_for(cv, lock, 10s, [&] { return flag; }));
    }
    t.join();
    std::unique_lock<std::mutex> lock(m);
    EXPECT_FALSE(clock->wait_for(cv, lock, 1ms, [] { return false; }));
}

TEST(FakeClock, TimeOutsPassInstantly) {
    yonu::testing::FakeClock clock;
    auto start = clock.now();
    auto wall = clock.system_now();
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    auto real_start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.wait_for(cv, lock, 10min, [] { return false; }));
    clock.sleep_for(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 5s);
    EXPECT_EQ(clock.now() - start, 10min + 30s);
    EXPECT_EQ(clock.system_now() - wall, 10min + 30s);
}

}  // namespace
}  // namespace yonu::platform
