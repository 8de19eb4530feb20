#pragma once
// A clock whose sleeps block until the test moves time on, so a test can
// stop a thread in the middle of a wait, act, and let it go on. In free-run
// mode (release()) every sleep moves time on by itself, as FakeClock does.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/clock.h"

namespace yonu::testing {

class StepClock final : public platform::Clock {
public:
    SteadyTime now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SteadyTime{} + std::chrono::hours(1) + elapsed_;
    }
    SystemTime system_now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return base_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    }
    void sleep_for(std::chrono::milliseconds d) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_run_) {
            elapsed_ += d;
            return;
        }
        auto const target = elapsed_ + d;
        auto const it = targets_.insert(target);
        cv_.notify_all();
        cv_.wait(lock, [&] { return free_run_ || elapsed_ >= target; });
        if (elapsed_ < target) elapsed_ = target;
        targets_.erase(it);
        cv_.notify_all();
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds,
                  std::function<bool()> const& pred) override {
        return cv.wait_for(lock, std::chrono::milliseconds(2), pred);
    }

    void advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += d;
        cv_.notify_all();
    }
    // Waits (real time, bounded) until some thread sleeps on this clock.
    bool wait_sleeping(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pending(); });
    }
    // Wakes sleepers one wake-up time after another (time jumps straight to
    // the earliest), until pred holds; bounded in real time.
    template <typename Pred>
    bool run_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return pending(); })) continue;
            elapsed_ = *targets_.upper_bound(elapsed_);
            cv_.notify_all();
        }
        return pred();
    }
    // Every sleep from now on passes at once.
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        free_run_ = true;
        cv_.notify_all();
    }
    std::chrono::milliseconds elapsed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_);
    }

private:
    bool pending() const { return targets_.upper_bound(elapsed_) != targets_.end(); }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::nanoseconds elapsed_{0};
    SystemTime base_ = SystemTime{} + std::chrono::hours(24 * 365 * 50);
    std::multiset<std::chrono::nanoseconds> targets_;  // wake-up times of the sleepers
    bool free_run_ = false;
};

}  // namespace yonu::testing
