// The X11 desktop: Xlib for windows, XRandR for monitors, EWMH properties
// for work areas and window states.
//
// One connection per Display object, used under its mutex by any thread.
// Every request that may name a window that no longer exists runs inside an
// error trap, so a dead window id gives a failed result instead of Xlib's
// default handler ending the program.
#include "platform/display.h"
#include "platform/x11_error_trap_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace yonu::platform {
namespace {

using x11::ErrorTrap;

int64_t area(Rect const& r) { return r.empty() ? 0 : static_cast<int64_t>(r.width()) * r.height(); }

int64_t distance2(Rect const& a, Rect const& b) {
    int64_t dx = 0, dy = 0;
    if (a.right <= b.left)
        dx = int64_t(b.left) - a.right + 1;
    else if (b.right <= a.left)
        dx = int64_t(a.left) - b.right + 1;
    if (a.bottom <= b.top)
        dy = int64_t(b.top) - a.bottom + 1;
    else if (b.bottom <= a.top)
        dy = int64_t(a.top) - b.bottom + 1;
    return dx * dx + dy * dy;
}

// Windows offers scales in steps of 25%; a physical size that works out at
// 93 or 101 dpi means "normal", not 0.97 or 1.05.
unsigned quantise_dpi(double dpi) {
    if (!(dpi >= 48.0 && dpi <= 600.0)) return 96;
    double steps = std::round(dpi / 24.0);
    return static_cast<unsigned>(std::max(4.0, steps) * 24.0);
}

// GTK's own window scale, as GDK_SCALE forces it (1 when unset): a window at
// scale 2 is twice as large on the screen as GTK's units say. The program's
// scale counts device pixels per page pixel, so it is never less than that;
// GNOME's 200 % already says 192 dpi, and the two are not multiplied.
unsigned at_least_window_scale(unsigned dpi) {
    char const* env = std::getenv("GDK_SCALE");
    unsigned scale = 1;
    if (env && *env) {
        std::string_view const text(env);
        std::from_chars(text.data(), text.data() + text.size(), scale);
        scale = std::clamp(scale, 1u, 4u);
    }
    return std::max(dpi, 96u * scale);
}

class X11Display final : public Display {
public:
    explicit X11Display(::Display* dpy) : dpy_(dpy) {
        root_ = DefaultRootWindow(dpy_);
        int event_base = 0, error_base = 0;
        has_randr_ = XRRQueryExtension(dpy_, &event_base, &error_base) == True;
        if (has_randr_) {
            int major = 0, minor = 0;
            has_randr_ = XRRQueryVersion(dpy_, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
        }
    }
    ~X11Display() override { XCloseDisplay(dpy_); }

    std::vector<MonitorInfo> monitors() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return monitors_locked();
    }

    std::optional<MonitorInfo> monitor_info(MonitorId monitor) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& m : monitors_locked())
            if (m.id == monitor) return m;
        return std::nullopt;
    }

    MonitorId monitor_from_point(Point p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return nearest_locked(Rect{p.x, p.y, p.x + 1, p.y + 1});
    }

    MonitorId monitor_from_rect(Rect const& r) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return nearest_locked(r);
    }

    MonitorId monitor_from_window(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto r = window_rect_locked(window);
        if (!r) return 0;
        Rect ref = r->empty() ? Rect{r->left, r->top, r->left + 1, r->top + 1} : *r;
        return nearest_locked(ref);
    }

    std::optional<Rect> system_work_area() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& m : monitors_locked())
            if (m.primary) return m.work;
        return std::nullopt;
    }

    Rect primary_screen_rect() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto const& m : monitors_locked())
            if (m.primary) return Rect{0, 0, m.rect.width(), m.rect.height()};
        int s = DefaultScreen(dpy_);
        return Rect{0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
    }

    unsigned screen_dpi() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unsigned xft = xft_dpi_locked()) return at_least_window_scale(xft);
        int s = DefaultScreen(dpy_);
        int mm = DisplayWidthMM(dpy_, s);
        if (mm <= 0) return at_least_window_scale(96);
        return at_least_window_scale(quantise_dpi(DisplayWidth(dpy_, s) * 25.4 / mm));
    }

    DpiFunctions dpi_functions() override {
        DpiFunctions f;
        // X has no per-window DPI: callers fall back to the window's monitor.
        f.dpi_for_monitor = [this](MonitorId id, unsigned& x, unsigned& y) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto const& m : monitors_raw_locked())
                if (m.info.id == id) {
                    x = y = monitor_dpi_locked(m);
                    return true;
                }
            return false;
        };
        // The program always works in physical pixels here; nothing to switch.
        f.set_awareness_context_v2 = [] { return AwarenessResult::Ok; };
        f.set_awareness_per_monitor = [] { return true; };
        return f;
    }

    bool set_process_dpi_aware() override { return true; }

    bool is_window(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        XWindowAttributes a;
        return attributes_locked(window, a);
    }

    std::optional<Rect> window_rect(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        return window_rect_locked(window);
    }

    std::optional<Rect> client_rect(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        XWindowAttributes a;
        if (!attributes_locked(window, a)) return std::nullopt;
        return Rect{0, 0, a.width, a.height};
    }

    std::optional<Point> screen_to_client(WindowId window, Point p) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!window) return std::nullopt;
        ErrorTrap trap(dpy_);
        int x = 0, y = 0;
        ::Window child;
        Bool ok = XTranslateCoordinates(dpy_, root_, static_cast<::Window>(window), p.x, p.y, &x, &y, &child);
        if (!ok || !trap.ok()) return std::nullopt;
        return Point{x, y};
    }

    std::optional<ShowState> show_state(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        XWindowAttributes a;
        if (!attributes_locked(window, a)) return std::nullopt;
        auto states = atom_list_locked(window, atom("_NET_WM_STATE"));
        auto has = [&](char const* name) {
            Atom want = atom(name);
            return std::find(states.begin(), states.end(), want) != states.end();
        };
        if (has("_NET_WM_STATE_HIDDEN")) return ShowState::Minimized;
        if (has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ")) return ShowState::Maximized;
        return ShowState::Normal;
    }

    bool is_visible(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        XWindowAttributes a;
        return attributes_locked(window, a) && a.map_state == IsViewable;
    }

    std::optional<Rect> normal_rect(WindowId window) override {
        // X keeps no restored rectangle of a maximised window; only a normal
        // window's rectangle is known to be its normal one.
        auto state = show_state(window);
        if (!state || *state != ShowState::Normal) return std::nullopt;
        return window_rect(window);
    }

    bool set_window_pos(WindowId window, Rect const& r, PosFlags flags) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!window) return false;
        Frame f = frame_locked(window);
        int w = std::max(1, r.width() - f.left - f.right);
        int h = std::max(1, r.height() - f.top - f.bottom);
        ErrorTrap trap(dpy_);
        XMoveResizeWindow(dpy_, static_cast<::Window>(window), r.left, r.top, static_cast<unsigned>(w),
                          static_cast<unsigned>(h));
        if (!flags.no_zorder) XRaiseWindow(dpy_, static_cast<::Window>(window));
        return trap.ok();
    }

    bool show_window(WindowId window, ShowCommand cmd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!window) return false;
        ::Window w = static_cast<::Window>(window);
        ErrorTrap trap(dpy_);
        switch (cmd) {
            case ShowCommand::Show:
                XMapWindow(dpy_, w);
                break;
            case ShowCommand::Hide:
                XUnmapWindow(dpy_, w);
                break;
            case ShowCommand::Minimize:
                XIconifyWindow(dpy_, w, DefaultScreen(dpy_));
                break;
            case ShowCommand::Maximize:
                XMapWindow(dpy_, w);
                send_state_locked(w, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
                break;
            case ShowCommand::Restore:
                XMapWindow(dpy_, w);
                send_state_locked(w, 0, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
                break;
        }
        return trap.ok();
    }

    bool begin_window_move(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!window) return false;
        ErrorTrap trap(dpy_);
        ::Window root_ret, child;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(dpy_, root_, &root_ret, &child, &root_x, &root_y, &win_x, &win_y, &mask)) return false;
        // The pointer grab our own button press holds would keep the window
        // manager from taking the move over.
        XUngrabPointer(dpy_, CurrentTime);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = static_cast<::Window>(window);
        ev.xclient.message_type = atom("_NET_WM_MOVERESIZE");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = root_x;
        ev.xclient.data.l[1] = root_y;
        ev.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
        ev.xclient.data.l[3] = 1;  // left button
        ev.xclient.data.l[4] = 1;  // normal application
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XFlush(dpy_);
        return trap.ok();
    }

    std::vector<WindowId> top_level_windows() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<WindowId> out;
        // The window manager's stacking list names the real top-level windows
        // (not their frames); without a window manager the root's children are they.
        auto stacked = window_list_locked(root_, atom("_NET_CLIENT_LIST_STACKING"));
        if (!stacked.empty()) {
            for (auto it = stacked.rbegin(); it != stacked.rend(); ++it) out.push_back(*it);
            return out;
        }
        ErrorTrap trap(dpy_);
        ::Window root_ret, parent;
        ::Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(dpy_, root_, &root_ret, &parent, &children, &count)) {
            for (unsigned i = count; i > 0; --i) out.push_back(children[i - 1]);
            if (children) XFree(children);
        }
        return out;
    }

    std::string window_title(WindowId window) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!window) return {};
        ErrorTrap trap(dpy_);
        std::string title = string_property_locked(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"));
        if (!title.empty()) return title;
        char* name = nullptr;
        if (XFetchName(dpy_, static_cast<::Window>(window), &name) && name) {
            title = name;
            XFree(name);
        }
        return title;
    }

private:
    struct RawMonitor {
        MonitorInfo info;
        int mm_width = 0;
    };
    struct Frame {
        int left = 0, right = 0, top = 0, bottom = 0;
    };

    Atom atom(char const* name) { return XInternAtom(dpy_, name, False); }

    std::vector<RawMonitor> monitors_raw_locked() {
        std::vector<RawMonitor> out;
        ErrorTrap trap(dpy_);
        if (has_randr_) {
            int n = 0;
            XRRMonitorInfo* info = XRRGetMonitors(dpy_, root_, True, &n);
            for (int i = 0; info && i < n; ++i) {
                RawMonitor m;
                // The output's name atom identifies the monitor across calls.
                m.info.id = static_cast<MonitorId>(info[i].name ? info[i].name : static_cast<Atom>(i + 1));
                m.info.rect = Rect{info[i].x, info[i].y, info[i].x + info[i].width, info[i].y + info[i].height};
                m.info.primary = info[i].primary != 0;
                m.mm_width = info[i].mwidth;
                out.push_back(m);
            }
            if (info) XRRFreeMonitors(info);
        }
        if (out.empty()) {
            int s = DefaultScreen(dpy_);
            RawMonitor m;
            m.info.id = 1;
            m.info.rect = Rect{0, 0, DisplayWidth(dpy_, s), DisplayHeight(dpy_, s)};
            m.info.primary = true;
            m.mm_width = DisplayWidthMM(dpy_, s);
            out.push_back(m);
        }
        if (std::none_of(out.begin(), out.end(), [](auto const& m) { return m.info.primary; }))
            out.front().info.primary = true;
        std::optional<Rect> net_work = net_workarea_locked();
        for (auto& m : out) {
            m.info.work = m.info.rect;
            if (net_work) {
                Rect w = intersect(m.info.rect, *net_work);
                if (!w.empty()) m.info.work = w;
            }
        }
        return out;
    }

    std::vector<MonitorInfo> monitors_locked() {
        std::vector<MonitorInfo> out;
        for (auto const& m : monitors_raw_locked()) out.push_back(m.info);
        return out;
    }

    MonitorId nearest_locked(Rect const& r) {
        auto mons = monitors_locked();
        MonitorId best = 0;
        int64_t best_area = 0;
        for (auto const& m : mons) {
            int64_t a = area(intersect(m.rect, r));
            if (a > best_area) {
                best_area = a;
                best = m.id;
            }
        }
        if (best) return best;
        int64_t best_d = INT64_MAX;
        for (auto const& m : mons) {
            int64_t d = distance2(m.rect, r);
            if (d < best_d) {
                best_d = d;
                best = m.id;
            }
        }
        return best;
    }

    // The window manager's work area of the current desktop (one rectangle of
    // the whole virtual screen).
    std::optional<Rect> net_workarea_locked() {
        auto values = cardinal_list_locked(root_, atom("_NET_WORKAREA"));
        if (values.size() < 4) return std::nullopt;
        std::size_t desktop = 0;
        auto current = cardinal_list_locked(root_, atom("_NET_CURRENT_DESKTOP"));
        if (!current.empty() && (current[0] + 1) * 4 <= values.size()) desktop = current[0];
        long x = values[desktop * 4], y = values[desktop * 4 + 1];
        long w = values[desktop * 4 + 2], h = values[desktop * 4 + 3];
        if (w <= 0 || h <= 0) return std::nullopt;
        return Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
                    static_cast<int32_t>(y + h)};
    }

    // The root's resources as they are now (Xlib's copy is the one read when
    // the connection opened, so a scale set later would never be seen).
    std::string resources_locked() {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        ErrorTrap trap(dpy_);
        if (XGetWindowProperty(dpy_, root_, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            if (format == 8) out.assign(reinterpret_cast<char const*>(data), count);
            XFree(data);
        }
        return out;
    }

    unsigned xft_dpi_locked() {
        std::string const rms = resources_locked();
        if (rms.empty()) return 0;
        XrmDatabase db = XrmGetStringDatabase(rms.c_str());
        if (!db) return 0;
        unsigned dpi = 0;
        char* type = nullptr;
        XrmValue value;
        if (XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
            // "96.0" whatever LC_NUMERIC says.
            double d = 0;
            std::string_view text(value.addr);
            std::from_chars(text.data(), text.data() + text.size(), d);
            if (d > 0 && d < 10000) dpi = static_cast<unsigned>(std::lround(d));
        }
        XrmDestroyDatabase(db);
        return dpi;
    }

    unsigned monitor_dpi_locked(RawMonitor const& m) {
        if (unsigned xft = xft_dpi_locked()) return at_least_window_scale(xft);
        if (m.mm_width <= 0 || m.info.rect.width() <= 0) return at_least_window_scale(96);
        return at_least_window_scale(quantise_dpi(m.info.rect.width() * 25.4 / m.mm_width));
    }

    bool attributes_locked(WindowId window, XWindowAttributes& a) {
        if (!window) return false;
        ErrorTrap trap(dpy_);
        Status s = XGetWindowAttributes(dpy_, static_cast<::Window>(window), &a);
        return s != 0 && trap.ok();
    }

    Frame frame_locked(WindowId window) {
        Frame f;
        auto v = cardinal_list_locked(window, atom("_NET_FRAME_EXTENTS"));
        if (v.size() >= 4) {
            f.left = static_cast<int>(v[0]);
            f.right = static_cast<int>(v[1]);
            f.top = static_cast<int>(v[2]);
            f.bottom = static_cast<int>(v[3]);
        }
        return f;
    }

    std::optional<Rect> window_rect_locked(WindowId window) {
        XWindowAttributes a;
        if (!attributes_locked(window, a)) return std::nullopt;
        ErrorTrap trap(dpy_);
        int x = 0, y = 0;
        ::Window child;
        if (!XTranslateCoordinates(dpy_, static_cast<::Window>(window), root_, 0, 0, &x, &y, &child) || !trap.ok())
            return std::nullopt;
        Frame f = frame_locked(window);
        return Rect{x - f.left, y - f.top, x + a.width + f.right, y + a.height + f.bottom};
    }

    // Property helpers: format-32 values come back as longs.
    std::vector<unsigned long> cardinal_list_locked(WindowId window, Atom property) {
        std::vector<unsigned long> out;
        ErrorTrap trap(dpy_);
        Atom type;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, static_cast<::Window>(window), property, 0, 4096, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            if (format == 32) {
                auto* values = reinterpret_cast<unsigned long*>(data);
                out.assign(values, values + count);
            }
            XFree(data);
        }
        return out;
    }

    std::vector<Atom> atom_list_locked(WindowId window, Atom property) {
        std::vector<Atom> out;
        for (auto v : cardinal_list_locked(window, property)) out.push_back(static_cast<Atom>(v));
        return out;
    }

    std::vector<WindowId> window_list_locked(WindowId window, Atom property) {
        std::vector<WindowId> out;
        for (auto v : cardinal_list_locked(window, property)) out.push_back(static_cast<WindowId>(v));
        return out;
    }

    std::string string_property_locked(WindowId window, Atom property, Atom want_type) {
        std::string out;
        Atom type;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy_, static_cast<::Window>(window), property, 0, 1024, False, want_type, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
            XFree(data);
        }
        return out;
    }

    void send_state_locked(::Window w, long action, char const* a1, char const* a2) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = atom("_NET_WM_STATE");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = action;
        ev.xclient.data.l[1] = static_cast<long>(atom(a1));
        ev.xclient.data.l[2] = static_cast<long>(atom(a2));
        ev.xclient.data.l[3] = 1;
        XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }

    std::mutex mutex_;
    ::Display* dpy_;
    ::Window root_;
    bool has_randr_ = false;
};

}  // namespace

std::shared_ptr<Display> open_x11_display(char const* name) {
    if (!name) {
        char const* env = std::getenv("DISPLAY");
        if (!env || !*env) return nullptr;
    }
    ::Display* dpy = XOpenDisplay(name);
    if (!dpy) return nullptr;
    return std::make_shared<X11Display>(dpy);
}

}  // namespace yonu::platform
