#pragma once
// The one way another thread hands work to the UI thread: a mutex-guarded
// first-in-first-out queue of closures, drained on the UI thread.
//
// Before create_task_window() has run, posts only queue; the first post
// after it wakes the UI thread, which then runs everything queued so far.
// The "window" is a dispatcher on the UI thread's timers
// (platform::ui_timers()), which the main loop iterates.
#include <deque>
#include <functional>
#include <mutex>

namespace yonu {

using UiTask = std::function<void()>;

extern std::deque<UiTask>& g_task_queue;
extern std::mutex& g_task_mutex;

// Any thread, the UI thread included: appends the closure and wakes the
// dispatcher when it exists. Never runs the closure itself, never waits.
// Safe at any time, also from a worker still running while the process
// exits.
void post_to_ui_thread(UiTask task);

// UI thread, once, right after the engine started: makes the dispatcher.
// True when it exists (a second call keeps the first one).
bool create_task_window();
// Shutdown: late posts are queued and never run.
void destroy_task_window();
// Shutdown, last: the dispatcher goes, what is still queued is dropped
// unrun, and so is every later post (its closure destroyed on the posting
// thread), until create_task_window() runs again.
void close_ui_task_queue();
bool task_window_exists();

// UI thread: takes the whole queue under the lock and runs it in order,
// outside the lock.
void drain_ui_tasks();

}  // namespace yonu
