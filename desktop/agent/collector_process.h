#pragma once
// The collector: a separate program started for one broadcast from a command
// template (a Windows-style command line holding "{broadcast}" and
// "{token}"), its output appended to "collector.log" in the product folder.
//
// No lock of its own: each owner uses its instance from one thread.
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/clock.h"

namespace yonu {

class CollectorProcess {
public:
    explicit CollectorProcess(std::shared_ptr<platform::Clock> clock = platform::real_clock());
    ~CollectorProcess();
    CollectorProcess(CollectorProcess const&) = delete;
    CollectorProcess& operator=(CollectorProcess const&) = delete;

    // Takes effect at the next start; a running collector is not touched.
    void set_template(std::string const& command_template);
    // Starts the collector for the broadcast. False (nothing started or logged)
    // when the template, the broadcast id or the token is empty, or when the
    // program cannot be started. The broadcast already running: true, as is.
    bool start(std::string const& broadcast, std::string const& token);
    // Ends the collector (not what it started itself) and forgets it.
    void stop();
    // Whether it still runs; an exit on its own is logged here and forgets it.
    bool running();

    // The broadcast the running collector serves; empty when none runs.
    std::string const& broadcast() const { return broadcast_; }
    // Its process id, -1 when none runs.
    pid_t pid() const;

private:
    std::shared_ptr<platform::Clock> clock_;
    std::string command_template_;
    std::unique_ptr<platform::ChildProcess> process_;
    std::string broadcast_;
};

// The argument vector and working folder the template gives for a broadcast
// and token: the template is split by the Windows rules first and the values
// are filled in inside each argument, so a value never adds an argument or
// moves the working folder. Empty working folder: the caller's own.
struct CollectorCommand {
    std::vector<std::string> argv;
    std::string working_dir;
};
CollectorCommand collector_command(std::string const& command_template, std::string const& broadcast,
                                   std::string const& token);

}  // namespace yonu
