// What a command-line tool the tests drive (xdotool, xprop, ...) prints on
// its standard output, found on PATH; empty when it cannot start. A tool
// that prints nothing for `quiet` is taken as done.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace yonu::test {

inline std::string tool_output(std::vector<std::string> argv, std::chrono::seconds quiet = std::chrono::seconds(5)) {
    platform::ChildProcess p;
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Null;
    if (!p.start(o)) return {};
    std::string out;
    while (p.read_stdout(out, quiet) == platform::PipeRead::Data) {}
    p.wait();
    return out;
}

}  // namespace yonu::test
