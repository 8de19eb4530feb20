#include "recorder/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <vector>

namespace yonu::rec {

namespace {

// Windows come and go while the engine walks the tree: a request about a
// window that just vanished answers BadWindow, and Xlib's default handler
// ends the process for it. Errors raised by this file's own requests are
// swallowed; any other goes on to the handler installed before ours.
thread_local int t_trap_depth = 0;
std::mutex g_trap_mutex;
int g_trap_users = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* d, XErrorEvent* ev) {
    if (t_trap_depth > 0) return 0;
    XErrorHandler previous = g_previous_handler;
    return previous ? previous(d, ev) : 0;
}

class ErrorTrap {
public:
    explicit ErrorTrap(Display* d) : display_(d) {
        {
            std::lock_guard lock(g_trap_mutex);
            if (g_trap_users++ == 0) g_previous_handler = XSetErrorHandler(trap_handler);
        }
        ++t_trap_depth;
    }
    ~ErrorTrap() {
        XSync(display_, False);  // errors of our requests arrive while trapped
        --t_trap_depth;
        std::lock_guard lock(g_trap_mutex);
        if (--g_trap_users == 0) {
            XErrorHandler current = XSetErrorHandler(g_previous_handler);
            if (current != trap_handler) XSetErrorHandler(current);  // someone else's since: keep it
        }
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

private:
    Display* display_;
};

std::string window_title(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!title.empty()) return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

bool class_matches(Display* d, Window w, const std::string& wanted) {
    if (wanted.empty()) return true;
    XClassHint hint{};
    if (!XGetClassHint(d, w, &hint)) return false;
    const bool match = (hint.res_class && wanted == hint.res_class) || (hint.res_name && wanted == hint.res_name);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
}

bool is_hidden(Display* d, Window w, const XWindowAttributes& attrs) {
    if (attrs.map_state != IsViewable) return true;
    Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool result = false;
    if (XGetWindowProperty(d, w, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) result = result || atoms[i] == hidden;
        XFree(data);
    }
    return result;
}

}  // namespace

std::optional<WindowInfo> describe_x11_window(Display* d, unsigned long window, const std::string& title,
                                              const std::string& window_class) {
    if (!d) return std::nullopt;
    ErrorTrap trap(d);
    const Window w = window;
    if (window_title(d, w) != title || !class_matches(d, w, window_class)) return std::nullopt;
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, w, &attrs)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return std::nullopt;
    WindowInfo info;
    info.minimized = is_hidden(d, w, attrs);
    info.client_width = attrs.width;
    info.client_height = attrs.height;
    info.left = x;
    info.top = y;
    info.right = x + attrs.width;
    info.bottom = y + attrs.height;
    return info;
}

std::optional<WindowInfo> find_x11_window(Display* d, const std::string& title, const std::string& window_class) {
    if (!d) return std::nullopt;
    ErrorTrap trap(d);
    const Window root = DefaultRootWindow(d);
    // Top-level windows are the root's children or, under a reparenting window
    // manager, the children of its frames.
    std::vector<Window> candidates;
    Window root_ret = 0, parent_ret = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, root, &root_ret, &parent_ret, &children, &n)) return std::nullopt;
    for (unsigned int i = 0; i < n; ++i) {
        candidates.push_back(children[i]);
        Window* grand = nullptr;
        unsigned int gn = 0;
        Window r2 = 0, p2 = 0;
        if (XQueryTree(d, children[i], &r2, &p2, &grand, &gn)) {
            for (unsigned int j = 0; j < gn; ++j) candidates.push_back(grand[j]);
            if (grand) XFree(grand);
        }
    }
    if (children) XFree(children);

    for (Window w : candidates) {
        if (auto info = describe_x11_window(d, w, title, window_class)) return info;
    }
    return std::nullopt;
}

Size x11_screen_size(Display* d) {
    if (!d) return {0, 0};
    return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

}  // namespace yonu::rec
