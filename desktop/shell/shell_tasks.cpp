#include "desktop/shell/shell_tasks.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/util/debug_log.h"

namespace yonu {

namespace {
// Never destroyed: a worker may still finish while the process exits.
std::mutex& g_mutex = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
int g_running = 0;
std::atomic<bool> g_stopping{false};
}  // namespace

void start_shell_task(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_stopping.load()) return;
        ++g_running;
    }
    std::thread([work = std::move(work)] {
        try {
            work();
        } catch (std::exception const& e) {
            dbg_log((std::string("[Yonu] worker: ") + e.what()).c_str());
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        --g_running;
        g_cv.notify_all();
    }).detach();
}

int shell_tasks_running() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_running;
}

bool wait_shell_tasks(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, bound, [] { return g_running == 0; });
}

void set_shell_tasks_stopping(bool stopping) { g_stopping = stopping; }

bool shell_tasks_stopping() { return g_stopping.load(); }

}  // namespace yonu
