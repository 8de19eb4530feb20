#pragma once
// The shell's short-lived workers (heartbeat, Riot ID link, logs zip, ...):
// each runs detached on copies it was given, but is counted, so that the
// shutdown can wait for those in flight, with a bound, before the services
// they may post to or the process go away.
#include <chrono>
#include <functional>

namespace yonu {

// Starts `work` on a thread of its own (any thread may call).
void start_shell_task(std::function<void()> work);
// Workers still running.
int shell_tasks_running();
// Waits until none runs or `bound` passed; true when none runs.
bool wait_shell_tasks(std::chrono::milliseconds bound);
// The program is closing (true): workers check this before a long step and
// give it up; workers started from then on do not run.
void set_shell_tasks_stopping(bool stopping);
bool shell_tasks_stopping();

}  // namespace yonu
