#pragma once
// A clock for tests whose time moves only when told, or instantly when
// someone waits: sleep_for and a wait that times out advance it by the whole
// duration at once, so tests of time-outs and periods run at full speed.
// A wait still gives other threads a short real moment to notify, so a
// notification that comes promptly is seen as it would be with a real clock.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/clock.h"

namespace yonu::testing {

class FakeClock final : public platform::Clock {
public:
    explicit FakeClock(std::chrono::milliseconds real_slice = std::chrono::milliseconds(2)) : real_slice_(real_slice) {}

    SteadyTime now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SteadyTime{} + std::chrono::hours(1) + elapsed_;
    }
    SystemTime system_now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return system_base_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    }
    void sleep_for(std::chrono::milliseconds d) override {
        ++sleeps_;
        advance(d);
        std::this_thread::yield();
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        ++waits_;
        if (pred()) return true;
        if (cv.wait_for(lock, real_slice_, pred)) return true;
        advance(timeout);
        return pred();
    }

    // Moves time forward.
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += d;
    }
    // Sets the wall-clock time now() corresponds to.
    void set_system_time(SystemTime t) {
        std::lock_guard<std::mutex> lock(mutex_);
        system_base_ = t - std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    }
    std::chrono::nanoseconds elapsed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return elapsed_;
    }
    int sleeps() const { return sleeps_; }
    int waits() const { return waits_; }

private:
    mutable std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    SystemTime system_base_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
    std::chrono::milliseconds real_slice_;
    std::atomic<int> sleeps_{0};
    std::atomic<int> waits_{0};
};

}  // namespace yonu::testing
