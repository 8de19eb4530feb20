#pragma once
// An X server of a test's own: Xvfb on the first free display number, which
// ends by itself once its last client has gone, and with the test process
// however that ends (a crash, CTest's timeout) even when no client ever came.
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/child_process.h"

namespace yonu::testing {

// Starts the server in `server` with one screen of `screen` (WxHxDepth)
// and points DISPLAY at it. Its name (":N"); empty when it did not start.
// The server gets SIGTERM when the thread that started it ends: start it
// from the test's own thread.
inline std::string start_own_x_server(platform::ChildProcess& server, std::string const& screen) {
    platform::SpawnOptions o;
    o.argv = {"setpriv", "--pdeathsig", "TERM", "--",        "Xvfb", "-displayfd", "1",
              "-screen", "0",           screen, "-nolisten", "tcp",  "-terminate"};
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Null;
    if (!server.start(o)) return {};
    std::string number;
    if (server.read_stdout_line(number, std::chrono::seconds(20)) != platform::PipeRead::Data) return {};
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) return {};
    std::string name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    return name;
}

}  // namespace yonu::testing
