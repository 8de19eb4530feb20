#pragma once
// The shell's short-lived workers: detached, but counted, so that the
// shutdown can wait (bounded) for them before the services go; results
// posted after close() are dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace yonu::previous {

class Workers : public std::enable_shared_from_this<Workers> {
public:
    void start(std::function<void()> work);
    int running() const;
    bool wait(std::chrono::milliseconds bound);
    void close() { closed_ = true; }
    bool closed() const { return closed_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace yonu::previous
