#pragma once
// An injectable clock for every wait, period and time-out of the program, so
// tests can run them at full speed with a fake (tests/util/fake_clock.h).
// The defaults everywhere are the real clock and the program's real figures.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace yonu::platform {

class Clock {
public:
    using SteadyTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic time, for periods and time-outs.
    virtual SteadyTime now() = 0;
    // Wall-clock time, for timestamps.
    virtual SystemTime system_now() = 0;
    // Sleeps for the duration (of this clock).
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
    // Waits on `cv` (with `lock` held by the caller) until `pred` holds or
    // `timeout` has passed on this clock; returns pred()'s last value.
    virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          std::chrono::milliseconds timeout, std::function<bool()> const& pred) = 0;
};

// The real clock (steady_clock, system_clock, real sleeps and waits).
class RealClock final : public Clock {
public:
    SteadyTime now() override;
    SystemTime system_now() override;
    void sleep_for(std::chrono::milliseconds d) override;
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override;
};

// One process-wide real clock, shared by everyone who is given no other.
std::shared_ptr<Clock> real_clock();

}  // namespace yonu::platform
