#pragma once
// What the remote-control tests add to the reporting tests' support: a
// clock that records every wait and holds the ones a test picks in real time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "reporting/reporting_test_support.h"

namespace yonu::testing {

// Time moves only when told or when a wait times out: a wait that is not
// held gives other threads a real millisecond to notify, then moves time on
// by the whole timeout. A held wait (chosen by its length) blocks in real
// time until its condition holds (bounded at 30 s), so a test can keep the
// state poll's one-second waits or the 24-hour wait for a new token from
// moving time.
class RemoteTestClock final : public platform::Clock {
public:
    using Hold = std::function<bool(std::chrono::milliseconds)>;
    explicit RemoteTestClock(Hold hold = {}) : hold_(std::move(hold)) {}

    SteadyTime now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SteadyTime{} + std::chrono::hours(1) + elapsed_;
    }
    SystemTime system_now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SystemTime{} + std::chrono::hours(24 * 365 * 50) + elapsed_;
    }
    void sleep_for(std::chrono::milliseconds d) override { advance(d); }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            waits_.push_back(timeout);
        }
        if (pred()) return true;
        if (hold_ && hold_(timeout)) return cv.wait_for(lock, std::chrono::seconds(30), pred);
        if (cv.wait_for(lock, std::chrono::milliseconds(1), pred)) return true;
        advance(timeout);
        return pred();
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += d;
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }
    bool waited(long long ms) const {
        auto const w = waits();
        return std::find(w.begin(), w.end(), std::chrono::milliseconds(ms)) != w.end();
    }

private:
    Hold hold_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> waits_;
};

// The state poll's period: held, so it neither spins nor moves time.
inline bool hold_poll(std::chrono::milliseconds d) { return d == std::chrono::milliseconds(1000); }

}  // namespace yonu::testing
