#pragma once
// The test side of fake-sni-host: a session bus of the test's own (so that
// no desktop's tray is met) and the stand-in panel host on it, driven line
// by line. A tray living in the test process answers only while its main
// context turns: such a test passes `pump`, which runs between reads. Both
// run as another account when given `run_as`, the start of a command line
// that runs the rest as that account (a bus admits only its own account).
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/child_stop.h"
#include "platform/child_process.h"

namespace yonu::testing {

class PrivateBus {
public:
    explicit PrivateBus(std::vector<std::string> run_as = {}) {
        platform::SpawnOptions o;
        o.argv = std::move(run_as);
        o.argv.insert(o.argv.end(), {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"});
        o.search_path = true;
        o.stdout_mode = platform::StreamMode::Pipe;
        o.stderr_mode = platform::StreamMode::Null;
        if (!daemon_.start(o)) return;
        std::string line;
        if (daemon_.read_stdout_line(line, std::chrono::seconds(10)) == platform::PipeRead::Data) address_ = line;
    }
    ~PrivateBus() { stop_child(daemon_); }
    PrivateBus(PrivateBus const&) = delete;
    PrivateBus& operator=(PrivateBus const&) = delete;
    // Empty when the daemon did not start.
    std::string const& address() const { return address_; }

private:
    platform::ChildProcess daemon_;
    std::string address_;
};

class FakeSniHost {
public:
    explicit FakeSniHost(std::string const& bus, bool host_registered = true, std::function<void()> pump = {},
                         std::vector<std::string> run_as = {})
        : pump_(std::move(pump)) {
        platform::SpawnOptions o;
        o.argv = std::move(run_as);
        o.argv.push_back(std::string(YONU_BIN_DIR) + "/fake-sni-host");
        o.search_path = true;
        if (!host_registered) o.argv.emplace_back("--no-host");
        o.stdin_mode = o.stdout_mode = platform::StreamMode::Pipe;
        o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
        if (proc_.start(o)) ready_ = next("ready").has_value();
    }
    ~FakeSniHost() {
        proc_.close_stdin();
        stop_child(proc_);
    }
    FakeSniHost(FakeSniHost const&) = delete;
    FakeSniHost& operator=(FakeSniHost const&) = delete;

    bool ready() const { return ready_; }
    void send(std::string const& command) { proc_.write_stdin(command + "\n"); }
    // The next line of that kind; lines of other kinds are kept for later.
    std::optional<nlohmann::json> next(std::string const& event,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (auto it = seen_.begin(); it != seen_.end(); ++it) {
                if ((*it)["event"] == event) {
                    nlohmann::json j = *it;
                    seen_.erase(it);
                    return j;
                }
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            if (pump_) pump_();
            std::string line;
            auto const r = proc_.read_stdout_line(line, std::chrono::milliseconds(5));
            if (r == platform::PipeRead::Data) {
                nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
                if (!j.is_discarded()) seen_.push_back(std::move(j));
            } else if (r != platform::PipeRead::Timeout) {
                return std::nullopt;
            }
        }
    }
    // Sends a command and waits for its reply.
    bool act(std::string const& command) {
        send(command);
        auto r = next("reply");
        // Let the tray run what the call queued.
        if (pump_)
            for (int i = 0; i < 5; ++i) pump_();
        return r && (*r)["ok"] == true;
    }

private:
    std::function<void()> pump_;
    platform::ChildProcess proc_;
    std::vector<nlohmann::json> seen_;
    bool ready_ = false;
};

}  // namespace yonu::testing
