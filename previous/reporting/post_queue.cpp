#include "previous/reporting/post_queue.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "desktop/core/http_client.h"
#include "desktop/util/debug_log.h"

namespace yonu {

namespace {

struct InFlight {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    std::atomic<bool> abort{false};
};

// Never destroyed: a post may finish while the process is exiting.
InFlight& in_flight() {
    static auto* f = new InFlight;
    return *f;
}

}  // namespace

PostQueue::PostQueue(std::string name, Policy const&, std::shared_ptr<platform::Clock> const&)
    : name_(std::move(name)) {}

PostQueue::~PostQueue() = default;

void PostQueue::set_api_base(std::string const& api_base) {
    std::lock_guard lock(mutex_);
    api_base_ = api_base;
    if (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
}

void PostQueue::set_auth_token(std::string const& token) {
    std::lock_guard lock(mutex_);
    auth_token_ = token;
}

void PostQueue::enqueue(Item item) {
    std::string url;
    std::string token;
    {
        std::lock_guard lock(mutex_);
        url = api_base_ + item.path;
        token = auth_token_;
    }
    {
        std::lock_guard lock(in_flight().mutex);
        ++in_flight().count;
    }
    // The thread owns its client and its copies: nothing of the queue is
    // touched after this point.
    std::thread([url = std::move(url), token = std::move(token), item = std::move(item)] {
        HttpClient http;
        http.set_stop_check([] { return in_flight().abort.load(); });
        HttpResponse const r =
            http.post(url, item.body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        if (!r.ok) {
            dbg_log(("[Yonu] EsportsReporter POST " + item.label + " falhou HTTP " + std::to_string(r.status) +
                     " body=" + r.body.substr(0, 160))
                        .c_str());
        }
        std::lock_guard lock(in_flight().mutex);
        --in_flight().count;
        in_flight().idle.notify_all();
    }).detach();
}

int PostQueue::posts_in_flight() {
    std::lock_guard lock(in_flight().mutex);
    return in_flight().count;
}

void PostQueue::abort_posts() { in_flight().abort = true; }

bool PostQueue::wait_posts(std::chrono::milliseconds bound) {
    std::unique_lock lock(in_flight().mutex);
    return in_flight().idle.wait_for(lock, bound, [] { return in_flight().count == 0; });
}

}  // namespace yonu
