#pragma once
// A bound httplib server's accept loop on a thread of its own.
//
// httplib's stop() only reaches a server that already runs its accept loop:
// a stop that comes before the thread got there is lost, and the thread then
// waits in accept() for ever (a test whose body needs no request stops its
// fake at once). listen_in_thread returns once the loop runs, or once it has
// ended without running, so a stop after it is never lost.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace yonu::peers {

inline std::thread listen_in_thread(httplib::Server& server) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([&server, ended] {
        server.listen_after_bind();
        ended->store(true);
    });
    while (!server.is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

}  // namespace yonu::peers
