#pragma once
// Work that must run on the thread of GLib's default main context (WebKit's
// objects live there), asked for from another thread that waits for it a
// bounded time: the main thread may itself be waiting on the asker.
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace yonu::platform::web {

// Runs `work` on the main context's thread and waits up to `timeout`. False
// when it had not run by then; it then never runs, so `work` may refer to
// the caller's locals.
template <class Work>
bool run_on_main_context(Work work, std::chrono::milliseconds timeout) {
    struct Job {
        explicit Job(Work w) : work(std::move(w)) {}
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        bool abandoned = false;
        Work work;
    };
    auto job = std::make_shared<Job>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            Job& j = **static_cast<std::shared_ptr<Job>*>(p);
            std::lock_guard lock(j.mutex);
            if (!j.abandoned) j.work();
            j.done = true;
            j.done_cv.notify_all();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Job>(job), [](gpointer p) { delete static_cast<std::shared_ptr<Job>*>(p); });
    std::unique_lock lock(job->mutex);
    if (job->done_cv.wait_for(lock, timeout, [&] { return job->done; })) return true;
    job->abandoned = true;
    return false;
}

}  // namespace yonu::platform::web
