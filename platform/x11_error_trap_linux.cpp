#include "platform/x11_error_trap_linux.h"

#include <mutex>

namespace yonu::platform::x11 {
namespace {

thread_local int t_trap_depth = 0;
thread_local int t_trapped_error = 0;
std::mutex g_trap_mutex;
int g_trap_users = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(::Display* dpy, XErrorEvent* ev) {
    if (t_trap_depth > 0) {
        t_trapped_error = ev->error_code;
        return 0;
    }
    XErrorHandler previous = g_previous_handler;
    return previous ? previous(dpy, ev) : 0;
}

}  // namespace

void trap_enter() {
    {
        std::lock_guard<std::mutex> lock(g_trap_mutex);
        if (g_trap_users++ == 0) g_previous_handler = XSetErrorHandler(trap_handler);
    }
    ++t_trap_depth;
    t_trapped_error = 0;
}

void trap_leave() {
    --t_trap_depth;
    std::lock_guard<std::mutex> lock(g_trap_mutex);
    if (--g_trap_users == 0) {
        XErrorHandler current = XSetErrorHandler(g_previous_handler);
        // Someone installed a handler of their own meanwhile: leave theirs.
        if (current != trap_handler) XSetErrorHandler(current);
    }
}

int trapped_error() { return t_trapped_error; }

}  // namespace yonu::platform::x11
