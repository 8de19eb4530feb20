#include "previous/shell/workers.h"

#include <exception>
#include <thread>

#include "desktop/util/debug_log.h"

namespace yonu::previous {

void Workers::start(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    std::thread([self = shared_from_this(), work = std::move(work)] {
        try {
            work();
        } catch (std::exception const&) {
            dbg_log("[Yonu] IPC worker: exception");
        }
        std::lock_guard lock(self->mutex_);
        --self->running_;
        self->idle_.notify_all();
    }).detach();
}

int Workers::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

bool Workers::wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, bound, [this] { return running_ == 0; });
}

}  // namespace yonu::previous
