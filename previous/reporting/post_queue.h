#pragma once
// The earlier build's delivery of the esports events: no queue at all. Each
// item is POSTed once, on a detached thread of its own; there is no retry
// and no order between items. The name, the policy and the clock are kept
// only so that the reporter builds on it unchanged.
//
// Threads: every operation is safe from any thread. Each post's thread owns
// copies of everything it uses (its HTTP client included), so the queue and
// its owner may go away while posts still run; the shutdown ends them
// (abort_posts) and waits for them, bounded (wait_posts), before the
// process ends.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace yonu {

class PostQueue {
public:
    struct Policy {
        std::uint64_t capacity = 0;
        std::int32_t max_attempts = 1;
        std::vector<std::int32_t> backoff_seconds;
    };

    struct Item {
        std::string path;   // appended to the API base, begins with "/"
        std::string body;   // JSON text
        std::string label;  // the event type, for the failure line
    };

    PostQueue(std::string name, Policy const& policy,
              std::shared_ptr<platform::Clock> const& clock = platform::real_clock());
    ~PostQueue();
    PostQueue(PostQueue const&) = delete;
    PostQueue& operator=(PostQueue const&) = delete;

    void start() {}
    // Never waits for the network: the POST runs on a thread of its own.
    void enqueue(Item item);
    // One trailing "/" is removed.
    void set_api_base(std::string const& api_base);
    void set_auth_token(std::string const& token);
    // The posts already started run on.
    void stop() {}

    std::string const& name() const { return name_; }

    // Posts still running in the whole process.
    static int posts_in_flight();
    // Shutdown: the posts still running, and any started later, end their
    // requests at once.
    static void abort_posts();
    // Waits until none runs or `bound` passed; true when none runs.
    static bool wait_posts(std::chrono::milliseconds bound);

private:
    std::string name_;
    mutable std::mutex mutex_;
    std::string api_base_;
    std::string auth_token_;
};

}  // namespace yonu
