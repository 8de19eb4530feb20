#include "platform/clock.h"

#include <thread>

namespace yonu::platform {

Clock::SteadyTime RealClock::now() { return std::chrono::steady_clock::now(); }

Clock::SystemTime RealClock::system_now() { return std::chrono::system_clock::now(); }

void RealClock::sleep_for(std::chrono::milliseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool RealClock::wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::milliseconds timeout, std::function<bool()> const& pred) {
    return cv.wait_for(lock, timeout, pred);
}

std::shared_ptr<Clock> real_clock() {
    static std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

}  // namespace yonu::platform
