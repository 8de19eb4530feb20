#include "desktop/reporting/post_queue.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <utility>

#include "desktop/util/debug_log.h"

namespace yonu {

namespace {

void log(std::string const& line) { dbg_log(line.c_str()); }

constexpr std::size_t kLoggedBodyBytes = 160;

bool retryable(int status) { return status == 0 || status > 499; }

std::int32_t backoff_for(PostQueue::Policy const& policy, int failed_attempt) {
    auto const& list = policy.backoff_seconds;
    if (list.empty()) return 1;
    auto const index = std::min<std::size_t>(static_cast<std::size_t>(failed_attempt - 1), list.size() - 1);
    return list[index];
}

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

PostQueue::PostQueue(std::string name, Policy policy, std::shared_ptr<platform::Clock> clock)
    : PostQueue(std::move(name), std::move(policy), std::move(clock), Delivery{}) {}

PostQueue::PostQueue(std::string name, Policy policy, std::shared_ptr<platform::Clock> clock, Delivery delivery)
    : name_(std::move(name)),
      policy_(std::move(policy)),
      delivery_(std::move(delivery)),
      clock_(clock ? std::move(clock) : platform::real_clock()),
      state_(std::make_shared<State>()) {}

PostQueue::~PostQueue() { stop(); }

std::shared_ptr<PostQueue::State> PostQueue::state_ref() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::weak_ptr<PostQueue::State> PostQueue::current_state() const { return state_ref(); }

void PostQueue::start() {
    if (delivery_.thread_per_item) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (worker_.joinable()) return;
    if (state_->stop.load()) {
        auto fresh = std::make_shared<State>();
        {
            std::lock_guard<std::mutex> old_lock(state_->mutex);
            fresh->api_base = state_->api_base;
            fresh->auth_token = state_->auth_token;
        }
        state_ = std::move(fresh);
    }
    worker_ = std::thread(&PostQueue::worker_fn, state_, name_, policy_, clock_);
}

void PostQueue::enqueue(Item item) {
    if (delivery_.thread_per_item) {
        post_on_own_thread(std::move(item));
        return;
    }
    auto const state = state_ref();
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->stop.load()) return;
        if (state->auth_token.empty()) {
            log("[" + name_ + "] " + item.label + " descartado: sem api_base/token");
            return;
        }
        while (!state->items.empty() && state->items.size() >= policy_.capacity) state->items.pop_front();
        state->items.push_back(Waiting{std::move(item), state->auth_token});
    }
    state->cv.notify_one();
}

void PostQueue::post_on_own_thread(Item item) {
    std::string url;
    std::string token;
    {
        auto const state = state_ref();
        std::lock_guard<std::mutex> lock(state->mutex);
        url = state->api_base + item.path;
        token = state->auth_token;
    }
    // Without the account's token (a logout) the post is dropped, never
    // sent bare.
    if (token.empty()) {
        log(delivery_.failure_line_prefix + item.label + " descartado: sem token");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(in_flight().mutex);
        ++in_flight().count;
    }
    // The thread owns its client and its copies: nothing of the queue is
    // touched after this point.
    std::thread([url = std::move(url), token = std::move(token), item = std::move(item),
                 prefix = delivery_.failure_line_prefix] {
        HttpClient http;
        http.set_stop_check([] { return in_flight().abort.load(); });
        HttpResponse const r =
            http.post(url, item.body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
        if (!r.ok) {
            log(prefix + "POST " + item.label + " falhou HTTP " + std::to_string(r.status) +
                " body=" + r.body.substr(0, kLoggedBodyBytes));
        }
        std::lock_guard<std::mutex> lock(in_flight().mutex);
        --in_flight().count;
        in_flight().idle.notify_all();
    }).detach();
}

int PostQueue::posts_in_flight() {
    std::lock_guard<std::mutex> lock(in_flight().mutex);
    return in_flight().count;
}

void PostQueue::abort_posts() { in_flight().abort = true; }

bool PostQueue::wait_posts(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(in_flight().mutex);
    return in_flight().idle.wait_for(lock, bound, [] { return in_flight().count == 0; });
}

void PostQueue::set_api_base(std::string const& api_base) {
    auto const state = state_ref();
    std::lock_guard<std::mutex> lock(state->mutex);
    state->api_base = api_base;
    if (!state->api_base.empty() && state->api_base.back() == '/') state->api_base.pop_back();
}

void PostQueue::set_auth_token(std::string const& token) {
    auto const state = state_ref();
    std::lock_guard<std::mutex> lock(state->mutex);
    if (token == state->auth_token) return;
    state->auth_token = token;
    std::erase_if(state->items, [&](Waiting const& w) {
        if (w.token == token) return false;
        log("[" + name_ + "] " + w.item.label + " descartado: a sessao que o enfileirou terminou");
        return true;
    });
    // A retry waiting under the old token hears of it now.
    state->cv.notify_all();
}

void PostQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!worker_.joinable()) return;
    bool done = false;
    {
        std::unique_lock<std::mutex> state_lock(state_->mutex);
        state_->stop = true;
        state_->items.clear();
        state_->cv.notify_all();
        auto const state = state_;
        done = clock_->wait_for(state->cv, state_lock, kStopWait, [&state] { return state->done; });
    }
    if (done) {
        worker_.join();
    } else {
        log("[" + name_ + "] worker preso num POST; soltando a thread");
        worker_.detach();
    }
}

void PostQueue::worker_fn(std::shared_ptr<State> state, std::string const& name, Policy const& policy,
                          std::shared_ptr<platform::Clock> clock) {
    int const attempts = std::max(1, policy.max_attempts);
    std::string const prefix = "[" + name + "] ";
    for (;;) {
        Item item;
        std::string queued_under;
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stop.load() || !state->items.empty(); });
            if (state->stop.load()) break;
            item = std::move(state->items.front().item);
            queued_under = std::move(state->items.front().token);
            state->items.pop_front();
        }
        bool abandoned = false;
        for (int n = 1; n <= attempts; ++n) {
            std::string api_base;
            std::string token;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                api_base = state->api_base;
                token = state->auth_token;
            }
            if (token != queued_under) {
                log(prefix + item.label + " descartado: a sessao que o enfileirou terminou");
                break;
            }
            if (api_base.empty() || token.empty()) {
                log(prefix + item.label + " descartado: sem api_base/token");
                break;
            }
            state->client.set_auth_token(token);
            HttpResponse const reply = state->client.post(api_base + item.path, item.body);
            if (reply.ok) {
                if (n > 1) log(prefix + item.label + " OK na tentativa " + std::to_string(n));
                break;
            }
            std::string line = prefix + "POST " + item.label + " HTTP " + std::to_string(reply.status);
            if (reply.status == 0 && !reply.error.empty()) line += " (" + reply.error + ")";
            line += " body=" + reply.body.substr(0, kLoggedBodyBytes);
            if (!retryable(reply.status)) {
                log(line + " \xE2\x80\x94 descartado (nao retentavel)");
                break;
            }
            if (n == attempts) {
                log(line + " \xE2\x80\x94 desistindo");
                break;
            }
            log(line + " \xE2\x80\x94 retry");
            std::chrono::milliseconds const wait = std::chrono::seconds(backoff_for(policy, n));
            std::unique_lock<std::mutex> lock(state->mutex);
            // A new token ends the wait too; the next round drops the item.
            if (clock->wait_for(state->cv, lock, wait,
                                [&] { return state->stop.load() || state->auth_token != queued_under; })) {
                abandoned = state->stop.load();
                if (abandoned) break;
            }
        }
        if (abandoned || state->stop.load()) break;
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
    }
    state->cv.notify_all();
}

}  // namespace yonu
