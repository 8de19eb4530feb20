#pragma once
// Xlib error trap shared by the platform layer's X11 code.
//
// The handler is process-wide and toolkits (GTK among them) install their
// own, which may end the program on an error they did not expect; so ours is
// put in place only while a trapped call runs, and errors of other threads
// meanwhile go on to the handler it replaced.
#include <X11/Xlib.h>

namespace yonu::platform::x11 {

void trap_enter();
void trap_leave();
int trapped_error();

class ErrorTrap {
public:
    explicit ErrorTrap(::Display* dpy) : dpy_(dpy) { trap_enter(); }
    // Flushes the requests made meanwhile; true when none of them failed.
    bool ok() {
        XSync(dpy_, False);
        return trapped_error() == 0;
    }
    ~ErrorTrap() {
        XSync(dpy_, False);
        trap_leave();
    }
    ErrorTrap(ErrorTrap const&) = delete;
    ErrorTrap& operator=(ErrorTrap const&) = delete;

private:
    ::Display* dpy_;
};

}  // namespace yonu::platform::x11
