// Another X client's top-level window, kept apart from the tests' headers
// (Xlib's macros clash with theirs).
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace yonu::testing {

std::string open_other_window(void** connection) {
    ::Display* dpy = XOpenDisplay(nullptr);
    *connection = dpy;
    if (!dpy) return {};
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 600, 0, 100, 100, 0, 0, 0);
    XClassHint hint{};
    char name[] = "editor";
    hint.res_name = name;
    hint.res_class = name;
    XSetClassHint(dpy, w, &hint);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    return std::to_string(w);
}

void close_other_window(void* connection) {
    if (connection) XCloseDisplay(static_cast<::Display*>(connection));
}

}  // namespace yonu::testing
