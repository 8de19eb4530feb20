#pragma once
// Timers and posted tasks of the UI thread, the way the program's windows
// use window timers: a timer is named by (owner, id), setting it again
// replaces it, and its callback runs on the UI thread when run_due() runs.
// The process's timers (ui_timers()) are a source of GLib's default main
// context, which the UI loop iterates for the browser engine: iterating it
// runs them, and its poll sleeps no longer than the next one. A loop of its
// own may call run_due() and cap its wait with next_due() instead.
//
// Times come from an injectable clock, so tests step a fake clock and call
// run_due() instead of sitting through the program's real periods.
//
// UI thread only, except post(), which any thread may call.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace yonu::platform {

class UiTimers {
public:
    using Callback = std::function<void()>;

    explicit UiTimers(std::shared_ptr<Clock> clock = real_clock());

    // Starts (or restarts) the periodic timer `id` of `owner`; the first call
    // comes one period from now. Returns `id` (never 0 for a valid id).
    std::uint32_t set(std::uint64_t owner, std::uint32_t id, std::chrono::milliseconds period, Callback cb);
    // Stops it; false when it was not running.
    bool kill(std::uint64_t owner, std::uint32_t id);
    bool running(std::uint64_t owner, std::uint32_t id) const;
    // The period of a running timer.
    std::optional<std::chrono::milliseconds> period(std::uint64_t owner, std::uint32_t id) const;

    // Runs `task` on the next run_due() (any thread).
    void post(Callback task);

    // Runs the posted tasks, then every timer whose time has come (each at
    // most once per call, rescheduled one period later). Returns how many
    // callbacks ran.
    int run_due();
    // Time until the next timer is due (0 when a task is posted or a timer is
    // overdue); nullopt when nothing is scheduled.
    std::optional<std::chrono::milliseconds> next_due() const;

    Clock& clock() { return *clock_; }
    std::shared_ptr<Clock> clock_ptr() const { return clock_; }

private:
    struct Timer {
        std::chrono::milliseconds period{};
        Clock::SteadyTime due{};
        Callback cb;
        std::uint64_t generation = 0;
    };
    std::shared_ptr<Clock> clock_;
    std::map<std::pair<std::uint64_t, std::uint32_t>, Timer> timers_;
    std::uint64_t generation_ = 0;
    mutable std::mutex posted_mutex_;
    std::vector<Callback> posted_;
};

// The UI thread's timers. Tests replace them (with a fake clock); the
// previous ones are returned.
UiTimers& ui_timers();
std::shared_ptr<UiTimers> set_ui_timers(std::shared_ptr<UiTimers> timers);

}  // namespace yonu::platform
