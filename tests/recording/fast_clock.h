#pragma once
// A test clock for code that talks to real child processes.
//
// Sleeps are real (so a child's reply arrives in real time and never loses a
// race against a fake deadline) until the test says time may rush: while
// `rush()` holds (set by the test, or by a marker file that the fake
// recorder writes when it decides to stay silent), a sleep only moves the
// fake time on. Condition-variable waits always rush: they are the stream
// watchdog's pauses and check periods, which no child has to beat.
//
// Every wait is recorded with the fake time at which it began, so tests can
// read the pauses the code asked for.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace yonu::test {

class FastClock final : public platform::Clock {
public:
    struct Wait {
        std::chrono::milliseconds at;      // fake time since the clock's start
        std::chrono::milliseconds length;  // what was asked for
    };

    FastClock() : system_base_(std::chrono::system_clock::now()) {}

    void set_rush(bool on) { rush_ = on; }
    void set_rush_marker(std::string path) {
        std::lock_guard<std::mutex> lock(mutex_);
        marker_ = std::move(path);
    }

    SteadyTime now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return SteadyTime{} + std::chrono::hours(1) + elapsed_;
    }
    SystemTime system_now() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return system_base_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
    }
    std::chrono::milliseconds elapsed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += d;
    }

    void sleep_for(std::chrono::milliseconds d) override {
        if (!rushing())
            std::this_thread::sleep_for(d);
        else
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        advance(d);
    }

    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            waits_.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_), timeout});
        }
        // A short real wait lets other threads take the lock and be seen.
        if (cv.wait_for(lock, std::chrono::milliseconds(1), pred)) return true;
        advance(timeout);
        return pred();
    }

    std::vector<Wait> waits() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

private:
    bool rushing() {
        if (rush_) return true;
        std::string marker;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            marker = marker_;
        }
        std::error_code ec;
        return !marker.empty() && std::filesystem::exists(marker, ec);
    }

    std::mutex mutex_;
    std::chrono::nanoseconds elapsed_{0};
    SystemTime system_base_;
    std::atomic<bool> rush_{false};
    std::string marker_;
    std::vector<Wait> waits_;
};

}  // namespace yonu::test
