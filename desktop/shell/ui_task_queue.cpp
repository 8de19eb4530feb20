#include "desktop/shell/ui_task_queue.h"

#include <atomic>
#include <utility>

#include "platform/ui_timers.h"

namespace yonu {

// Never destroyed: a worker that outlived the shutdown's bounded wait may
// still post while the process's statics are being destroyed at exit.
std::deque<UiTask>& g_task_queue = *new std::deque<UiTask>;
std::mutex& g_task_mutex = *new std::mutex;

namespace {

// Written on the UI thread at start-up before other threads post and
// cleared at shutdown after they stopped; read by posting threads.
std::atomic<bool> g_task_window{false};
// Set by the shutdown (under g_task_mutex): later posts are dropped.
bool g_task_queue_closed = false;

void wake_dispatcher() {
    platform::ui_timers().post([] {
        // After shutdown destroyed the dispatcher, late posts stay queued unrun.
        if (g_task_window.load()) drain_ui_tasks();
    });
}

}  // namespace

void post_to_ui_thread(UiTask task) {
    {
        std::lock_guard<std::mutex> lock(g_task_mutex);
        if (!g_task_queue_closed) {
            g_task_queue.push_back(std::move(task));
            task = nullptr;
        }
    }
    // Dropped after shutdown: what the closure holds (a service, a
    // recording) is let go here, on the posting thread, outside the lock.
    if (task) {
        task = nullptr;
        return;
    }
    if (g_task_window.load()) wake_dispatcher();
}

bool create_task_window() {
    if (g_task_window.exchange(true)) return true;
    {
        std::lock_guard<std::mutex> lock(g_task_mutex);
        g_task_queue_closed = false;
    }
    // Closures a worker queued before the dispatcher existed run now rather
    // than waiting for somebody's next post.
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(g_task_mutex);
        pending = !g_task_queue.empty();
    }
    if (pending) wake_dispatcher();
    return true;
}

void destroy_task_window() { g_task_window.store(false); }

void close_ui_task_queue() {
    g_task_window.store(false);
    std::deque<UiTask> unrun;
    {
        std::lock_guard<std::mutex> lock(g_task_mutex);
        g_task_queue_closed = true;
        unrun.swap(g_task_queue);
    }
    // What is still queued never runs; it is let go now, while the services
    // its closures hold can still end, rather than at process exit.
}

bool task_window_exists() { return g_task_window.load(); }

void drain_ui_tasks() {
    std::deque<UiTask> batch;
    {
        std::lock_guard<std::mutex> lock(g_task_mutex);
        batch.swap(g_task_queue);
    }
    while (!batch.empty()) {
        UiTask task = std::move(batch.front());
        batch.pop_front();
        if (task) task();
    }
}

}  // namespace yonu
