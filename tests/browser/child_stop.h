#pragma once
// Ends a helper program a test started: asked first, then killed, each wait
// bounded.
#include <chrono>

#include "platform/child_process.h"

namespace yonu::testing {

inline void stop_child(platform::ChildProcess& p) {
    if (!p.started()) return;
    p.terminate();
    if (!p.wait_for(std::chrono::seconds(5))) {
        p.kill();
        p.wait_for(std::chrono::seconds(5));
    }
}

}  // namespace yonu::testing
