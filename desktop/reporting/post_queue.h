#pragma once
// A named, bounded queue of JSON POSTs to the service API, delivered in the
// background by one worker thread per queue.
//
// Threads: callers on any thread (enqueue never waits for the network) and
// the worker, which takes items oldest first and POSTs them one at a time
// with a bounded number of attempts. Everything the worker touches lives in
// a State it shares with the queue, so a worker that stop() had to let go
// while it was stuck in a POST still owns valid state and ends on its own.
// Every wait (between attempts, and stop()'s bounded wait for the worker)
// runs on the injected clock.
//
// Nothing is stored: items waiting when the program ends are lost.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/http_client.h"
#include "platform/clock.h"

namespace yonu {

class PostQueue {
public:
    struct Policy {
        std::uint64_t capacity = 0;                 // most waiting items (the one being posted not counted)
        std::int32_t max_attempts = 1;              // below 1 counts as 1
        std::vector<std::int32_t> backoff_seconds;  // wait after failed attempt n: entry n-1, last repeats; empty: 1 s
    };

    // How items leave. The default is the queue and its worker. With
    // thread_per_item there is neither: each item is POSTed once on a
    // detached thread of its own, with no retry and no order between items,
    // whatever the policy says; each post owns copies of all it uses, so the
    // queue and its owner may go away while posts still run (see abort_posts
    // and wait_posts).
    struct Delivery {
        bool thread_per_item = false;
        std::string failure_line_prefix;  // starts a failed post's log line in that mode
    };

    struct Item {
        std::string path;   // appended to the API base, begins with "/"
        std::string body;   // JSON text
        std::string label;  // for log lines only
    };

    // An item with the token of the login it was queued under: it is posted
    // with that token or not at all, so nothing of one login goes out after
    // it ended or under another account's token.
    struct Waiting {
        Item item;
        std::string token;
    };

    struct State {
        std::mutex mutex;  // guards everything below but `stop`
        std::condition_variable cv;
        std::deque<Waiting> items;
        std::string api_base;  // without a trailing "/"
        std::string auth_token;
        std::atomic<bool> stop{false};  // set once; a restart makes a new State
        bool done = false;              // the worker's last act
        HttpClient client;
    };

    // How long stop() waits for a worker inside a POST before letting it go.
    static constexpr std::chrono::milliseconds kStopWait{2000};

    PostQueue(std::string name, Policy policy, std::shared_ptr<platform::Clock> clock = platform::real_clock());
    PostQueue(std::string name, Policy policy, std::shared_ptr<platform::Clock> clock, Delivery delivery);
    ~PostQueue();
    PostQueue(PostQueue const&) = delete;
    PostQueue& operator=(PostQueue const&) = delete;

    // Starts the worker unless one runs; after a stop, on a fresh State that
    // keeps the API base and the token.
    void start();
    // Never waits for the network. A full queue drops its oldest waiting
    // item; a stopped queue drops the new one, and so does a queue without
    // a token (nobody logged in).
    void enqueue(Item item);
    // One trailing "/" is removed.
    void set_api_base(std::string const& api_base);
    // What waits under another token is dropped: it was the old login's.
    void set_auth_token(std::string const& token);
    // Discards what waits and ends the worker: joined when it finishes within
    // kStopWait, else logged and detached. A second call does nothing.
    void stop();

    std::string const& name() const { return name_; }
    // The posts of queues that post each item on a thread of its own, in
    // the whole process: how many still run; at shutdown, end their
    // requests at once (those started later too); wait until none runs or
    // `bound` passed (true when none runs).
    static int posts_in_flight();
    static void abort_posts();
    static bool wait_posts(std::chrono::milliseconds bound);
    // The current State, for observers that must not keep it alive (tests
    // wait on it to see a detached worker end).
    std::weak_ptr<State> current_state() const;

    static void worker_fn(std::shared_ptr<State> state, std::string const& name, Policy const& policy,
                          std::shared_ptr<platform::Clock> clock);

private:
    std::shared_ptr<State> state_ref() const;
    void post_on_own_thread(Item item);

    std::string name_;
    Policy policy_;
    Delivery delivery_;
    std::shared_ptr<platform::Clock> clock_;
    mutable std::mutex mutex_;  // guards state_ and worker_
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace yonu
