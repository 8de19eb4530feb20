#include "platform/ui_timers.h"

#include "platform/glib_symbols_linux.h"

#include <algorithm>
#include <climits>

namespace yonu::platform {

UiTimers::UiTimers(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : real_clock()) {}

std::uint32_t UiTimers::set(std::uint64_t owner, std::uint32_t id, std::chrono::milliseconds period, Callback cb) {
    Timer t;
    t.period = std::max(period, std::chrono::milliseconds(1));
    t.due = clock_->now() + t.period;
    t.cb = std::move(cb);
    t.generation = ++generation_;
    timers_[{owner, id}] = std::move(t);
    return id;
}

bool UiTimers::kill(std::uint64_t owner, std::uint32_t id) { return timers_.erase({owner, id}) > 0; }

bool UiTimers::running(std::uint64_t owner, std::uint32_t id) const { return timers_.count({owner, id}) > 0; }

std::optional<std::chrono::milliseconds> UiTimers::period(std::uint64_t owner, std::uint32_t id) const {
    auto it = timers_.find({owner, id});
    if (it == timers_.end()) return std::nullopt;
    return it->second.period;
}

void UiTimers::post(Callback task) {
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        posted_.push_back(std::move(task));
    }
    // The UI loop may be asleep in the main context's poll.
    if (auto const& g = detail::glib_symbols(); g.ok()) g.main_context_wakeup(nullptr);
}

int UiTimers::run_due() {
    int ran = 0;
    std::vector<Callback> tasks;
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        if (task) task();
        ++ran;
    }
    // Callbacks may set or kill timers (their own included), so the due ones
    // are picked first and each is checked again just before it runs.
    const auto now = clock_->now();
    std::vector<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t>> due;
    for (auto const& [key, t] : timers_)
        if (t.due <= now) due.push_back({key, t.generation});
    for (auto const& [key, generation] : due) {
        auto it = timers_.find(key);
        if (it == timers_.end() || it->second.generation != generation) continue;
        it->second.due = now + it->second.period;
        Callback cb = it->second.cb;  // the callback may kill its own timer
        if (cb) cb();
        ++ran;
    }
    return ran;
}

std::optional<std::chrono::milliseconds> UiTimers::next_due() const {
    {
        std::lock_guard<std::mutex> lock(posted_mutex_);
        if (!posted_.empty()) return std::chrono::milliseconds(0);
    }
    if (timers_.empty()) return std::nullopt;
    auto earliest = timers_.begin()->second.due;
    for (auto const& [key, t] : timers_) earliest = std::min(earliest, t.due);
    const auto now = clock_->now();
    if (earliest <= now) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(earliest - now);
}

namespace {

std::shared_ptr<UiTimers>& timers_slot() {
    static std::shared_ptr<UiTimers> timers = std::make_shared<UiTimers>();
    return timers;
}

// The UI loop iterates GLib's default main context (the browser engine
// lives there), so the timers are a source of that context: its poll sleeps
// no longer than the next timer, and a pass runs what came due.
gint source_timeout() {
    auto next = ui_timers().next_due();
    if (!next) return -1;
    return static_cast<gint>(std::min<long long>(next->count(), INT_MAX));
}
gboolean source_prepare(GSource*, gint* timeout) {
    *timeout = source_timeout();
    return *timeout == 0;
}
gboolean source_check(GSource*) { return source_timeout() == 0; }
gboolean source_dispatch(GSource*, GSourceFunc, gpointer) {
    ui_timers().run_due();
    return G_SOURCE_CONTINUE;
}
GSourceFuncs g_source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

void attach_main_context_source() {
    static bool attached = [] {
        auto const& g = detail::glib_symbols();
        if (!g.ok()) return false;  // no main context in this program
        GSource* source = g.source_new(&g_source_funcs, sizeof(GSource));
        g.source_set_name(source, "yonu-ui-timers");
        g.source_attach(source, nullptr);
        g.source_unref(source);
        return true;
    }();
    (void)attached;
}

}  // namespace

UiTimers& ui_timers() {
    attach_main_context_source();
    return *timers_slot();
}

std::shared_ptr<UiTimers> set_ui_timers(std::shared_ptr<UiTimers> timers) {
    auto previous = timers_slot();
    timers_slot() = timers ? std::move(timers) : std::make_shared<UiTimers>();
    return previous;
}

}  // namespace yonu::platform
