// What a command-line tool the tests drive (ffmpeg, ffprobe, xdotool, xprop,
// ...) prints on its standard output, found on PATH; empty when it cannot
// start. The tool's whole run has a deadline: one still running then is
// killed and what it printed so far is returned (a check on it then fails on
// the output, not by hanging the test). Once the tool has ended, a process it
// left behind holding the same output ends the reading too.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace yonu::test {

inline std::string tool_output(std::vector<std::string> argv,
                               std::chrono::seconds deadline = std::chrono::seconds(120)) {
    using namespace std::chrono;
    platform::ChildProcess p;
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.stdin_mode = platform::StreamMode::Null;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Null;
    if (!p.start(o)) return {};
    std::string out;
    auto const end = steady_clock::now() + deadline;
    for (;;) {
        auto const left = duration_cast<milliseconds>(end - steady_clock::now());
        if (left <= milliseconds(0)) break;
        auto const r = p.read_stdout(out, std::min(left, milliseconds(200)));
        if (r == platform::PipeRead::Eof || r == platform::PipeRead::Error) break;
        if (r == platform::PipeRead::Timeout && !p.running()) {
            while (p.read_stdout(out, milliseconds(0)) == platform::PipeRead::Data) {}
            break;
        }
    }
    if (p.running()) p.kill();
    p.wait();
    return out;
}

}  // namespace yonu::test
