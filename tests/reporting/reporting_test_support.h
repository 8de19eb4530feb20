#pragma once
// Shared by the reporting tests: a fake clock that remembers every timed
// wait, the fake service trusted as the API, a captured debug log and a
// bounded wait for what other threads do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clips/clip_test_support.h"
#include "platform/http.h"
#include "service/fake_service.h"
#include "util/fake_clock.h"

namespace yonu::test {

// A FakeClock that also records the time-out of every wait_for.
class RecordingClock final : public platform::Clock {
public:
    SteadyTime now() override { return fake.now(); }
    SystemTime system_now() override { return fake.system_now(); }
    void sleep_for(std::chrono::milliseconds d) override {
        record(d);
        fake.sleep_for(d);
    }
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                  std::function<bool()> const& pred) override {
        record(timeout);
        return fake.wait_for(cv, lock, timeout, pred);
    }
    std::vector<long long> waits_ms() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

    testing::FakeClock fake;

private:
    void record(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        waits_.push_back(d.count());
    }
    mutable std::mutex mutex_;
    std::vector<long long> waits_;
};

// Polls `done` (real time, bounded); true when it held in time. The bound is
// generous: a sanitised build on a busy machine opens a TLS connection in
// about a second.
inline bool eventually(std::function<bool()> const& done,
                       std::chrono::milliseconds bound = std::chrono::milliseconds(45000)) {
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The fake service, started and trusted by every client of the process.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.start());
        platform::set_default_ca_file(svc.ca_file());
    }

    peers::FakeService svc;
    TempDir dir;
    LogCapture log{dir};
};

// The lines of the captured log that contain `needle`.
inline std::vector<std::string> lines_with(LogCapture const& log, std::string const& needle) {
    std::vector<std::string> out;
    std::string const text = log.text();
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(needle) != std::string::npos) out.push_back(line);
        pos = end + 1;
    }
    return out;
}

}  // namespace yonu::test
