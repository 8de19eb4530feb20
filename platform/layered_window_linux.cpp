// Layered windows on X11: override-redirect windows of a 32-bit ARGB visual
// (so a compositing manager blends them with what lies below), painted with
// XPutImage from the pushed frames, with an input shape made of the frame's
// non-transparent pixels. Where no compositing manager runs (none owns
// _NET_WM_CM_Sn) the alpha means nothing on the screen, and the transparent
// pixels would show black: the window's own shape is then cut to the same
// pixels, so that what lies below shows there. Its arrival and departure are
// followed. The foreground window comes from
// _NET_ACTIVE_WINDOW, button and Escape watches from XInput2 raw events on
// the root window.
//
// One connection of our own, used on the UI thread only. Requests that may
// name another application's window (which can vanish at any time) run
// inside an error trap.
#include "platform/layered_window.h"

#include "platform/glib_symbols_linux.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/x11_error_trap_linux.h"

namespace yonu::platform {
namespace {

// One error trap for all of the platform layer's X11 code: the handler is
// process-wide, so two traps swapping it would undo each other.
using Trap = x11::ErrorTrap;

class X11LayeredWindows final : public LayeredWindowSystem {
public:
    X11LayeredWindows(::Display* dpy, ::Display* query) : dpy_(dpy), qdpy_(query) {
        screen_ = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen_);
        XVisualInfo vi;
        if (XMatchVisualInfo(dpy_, screen_, 32, TrueColor, &vi)) {
            visual_ = vi.visual;
            depth_ = 32;
        } else {
            visual_ = DefaultVisual(dpy_, screen_);
            depth_ = DefaultDepth(dpy_, screen_);
        }
        colormap_ = XCreateColormap(dpy_, root_, visual_, AllocNone);
        int event_base = 0, error_base = 0;
        has_shape_ = XShapeQueryExtension(dpy_, &event_base, &error_base);
        has_randr_ = XRRQueryExtension(dpy_, &randr_event_, &error_base);
        if (has_randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask);
        // The root's properties: a new RESOURCE_MANAGER may carry a new scale.
        XSelectInput(dpy_, root_, StructureNotifyMask | PropertyChangeMask);
        cm_selection_ = XInternAtom(dpy_, ("_NET_WM_CM_S" + std::to_string(screen_)).c_str(), False);
        if (XFixesQueryExtension(dpy_, &fixes_event_, &error_base)) {
            has_fixes_ = true;
            XFixesSelectSelectionInput(dpy_, root_, cm_selection_,
                                       XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
        }
        composited_ = XGetSelectionOwner(dpy_, cm_selection_) != None;
        int opcode = 0;
        if (XQueryExtension(dpy_, "XInputExtension", &opcode, &event_base, &error_base)) {
            // From 2.1 on, raw events reach the root window also while another
            // client holds a grab (a game grabbing the pointer or the keyboard);
            // a 2.0 client would miss the clicks and Escape that close the panel.
            int major = 2, minor = 2;
            if (XIQueryVersion(dpy_, &major, &minor) == Success) xi_opcode_ = opcode;
        }
        escape_code_ = XKeysymToKeycode(dpy_, XK_Escape);
        XFlush(dpy_);
        attach_source();
    }

    ~X11LayeredWindows() override {
        if (source_) {
            auto const& g = detail::glib_symbols();
            g.source_destroy(source_);
            g.source_unref(source_);
        }
        for (auto const& [id, w] : windows_) {
            if (w.gc) XFreeGC(dpy_, w.gc);
            XDestroyWindow(dpy_, static_cast<Window>(id));
        }
        XFreeColormap(dpy_, colormap_);
        XCloseDisplay(dpy_);
        XCloseDisplay(qdpy_);
    }

    WindowId create(LayeredWindowParams params) override {
        Rect r = params.rect;
        unsigned const w = static_cast<unsigned>(std::max(1, r.width()));
        unsigned const h = static_cast<unsigned>(std::max(1, r.height()));
        XSetWindowAttributes a{};
        a.colormap = colormap_;
        a.border_pixel = 0;
        a.background_pixel = 0;
        a.override_redirect = True;
        a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | LeaveWindowMask | ExposureMask;
        Window win = 0;
        {
            Trap t(dpy_);
            win = XCreateWindow(dpy_, root_, r.left, r.top, w, h, 0, depth_, InputOutput, visual_,
                                CWColormap | CWBorderPixel | CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
            if (!t.ok()) {
                last_error_ = static_cast<unsigned long>(x11::trapped_error());
                return 0;
            }
        }
        if (!win) {
            last_error_ = BadAlloc;
            return 0;
        }
        XClassHint hint;
        std::string name = params.class_name;
        hint.res_name = name.data();
        hint.res_class = name.data();
        XSetClassHint(dpy_, win, &hint);
        XWMHints wm{};
        wm.flags = InputHint;
        wm.input = False;
        XSetWMHints(dpy_, win, &wm);
        Atom above = atom("_NET_WM_STATE_ABOVE");
        XChangeProperty(dpy_, win, atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&above), 1);
        // Nothing painted yet: nothing takes the pointer.
        if (has_shape_) XShapeCombineRectangles(dpy_, win, ShapeInput, 0, 0, nullptr, 0, ShapeSet, YXBanded);
        // Nor, where nothing composites, shows.
        if (has_shape_ && !composited_)
            XShapeCombineRectangles(dpy_, win, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
        Win entry;
        entry.handler = std::move(params.handler);
        entry.rect = Rect{r.left, r.top, r.left + static_cast<int>(w), r.top + static_cast<int>(h)};
        entry.gc = XCreateGC(dpy_, win, 0, nullptr);
        windows_[win] = std::move(entry);
        XFlush(dpy_);
        return win;
    }

    unsigned long last_error() const override { return last_error_; }

    void destroy(WindowId window) override {
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        if (it->second.gc) XFreeGC(dpy_, it->second.gc);
        windows_.erase(it);
        XDestroyWindow(dpy_, static_cast<Window>(window));
        XFlush(dpy_);
    }

    bool exists(WindowId window) override { return windows_.count(window) > 0; }

    bool show(WindowId window, bool visible) override {
        auto* w = find(window);
        if (!w) return false;
        w->visible = visible;
        if (visible) {
            XMapRaised(dpy_, static_cast<Window>(window));
            // A compositor may have dropped the contents while unmapped.
            repaint(window, *w);
        } else {
            XUnmapWindow(dpy_, static_cast<Window>(window));
        }
        XFlush(dpy_);
        return true;
    }

    bool is_visible(WindowId window) override {
        auto* w = find(window);
        return w && w->visible;
    }

    bool raise_to_top(WindowId window) override {
        if (!find(window)) return false;
        XRaiseWindow(dpy_, static_cast<Window>(window));
        XFlush(dpy_);
        return true;
    }

    std::optional<Rect> window_rect(WindowId window) override {
        // Our own windows move only through us (set_rect, update), so their
        // rectangle is known without a round trip; it is asked every frame.
        if (auto* own = find(window)) return own->rect;
        Trap t(dpy_);
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(dpy_, static_cast<Window>(window), &attrs)) return std::nullopt;
        int x = 0, y = 0;
        Window child;
        XTranslateCoordinates(dpy_, static_cast<Window>(window), root_, 0, 0, &x, &y, &child);
        if (!t.ok()) return std::nullopt;
        return Rect{x, y, x + attrs.width, y + attrs.height};
    }

    bool set_rect(WindowId window, Rect const& rect) override {
        auto* w = find(window);
        if (!w) return false;
        Rect r{rect.left, rect.top, rect.left + std::max(1, rect.width()), rect.top + std::max(1, rect.height())};
        XMoveResizeWindow(dpy_, static_cast<Window>(window), r.left, r.top, static_cast<unsigned>(r.width()),
                          static_cast<unsigned>(r.height()));
        w->rect = r;
        XFlush(dpy_);
        return true;
    }

    std::optional<Point> screen_to_client(WindowId window, Point screen) override {
        auto* w = find(window);
        if (!w) return std::nullopt;
        return Point{screen.x - w->rect.left, screen.y - w->rect.top};
    }

    bool update(WindowId window, Point pos, std::int32_t width, std::int32_t height, void const* bgra) override {
        auto* w = find(window);
        if (!w || width <= 0 || height <= 0 || !bgra) return false;
        Rect r{pos.x, pos.y, pos.x + width, pos.y + height};
        if (!(r == w->rect)) {
            XMoveResizeWindow(dpy_, static_cast<Window>(window), r.left, r.top, static_cast<unsigned>(width),
                              static_cast<unsigned>(height));
            w->rect = r;
        }
        auto const bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        w->pixels.assign(static_cast<unsigned char const*>(bgra), static_cast<unsigned char const*>(bgra) + bytes);
        w->width = width;
        w->height = height;
        update_input_shape(window, *w);
        repaint(window, *w);
        XFlush(dpy_);
        return true;
    }

    bool activate(WindowId window) override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        Window const root = DefaultRootWindow(qdpy_);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = static_cast<Window>(window);
        ev.xclient.message_type = qatom("_NET_ACTIVE_WINDOW");
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // from a pager-like source: honoured by window managers
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(qdpy_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
        XRaiseWindow(qdpy_, static_cast<Window>(window));
        return t.ok();
    }

    WindowId foreground_window() override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        Window const root = DefaultRootWindow(qdpy_);
        WindowId active = 0;
        if (auto v = window_property(root, qatom("_NET_ACTIVE_WINDOW"))) active = *v;
        if (!active) {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(qdpy_, &focus, &revert);
            if (focus != None && focus != PointerRoot && focus != root) active = top_level_of(focus);
        }
        return t.ok() ? active : 0;
    }

    bool window_holds(WindowId outer, WindowId inner) override {
        if (!outer || !inner) return false;
        if (outer == inner) return true;
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        Window window = static_cast<Window>(inner);
        for (int depth = 0; depth < 64; ++depth) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(qdpy_, window, &root, &parent, &children, &count)) return false;
            if (children) XFree(children);
            if (parent == 0 || parent == root) return false;
            if (parent == static_cast<Window>(outer)) return t.ok();
            window = parent;
        }
        return false;
    }

    // The child of the root that holds `window` (the focus may sit on an
    // inner window of an application's top-level one). Inside a trap.
    WindowId top_level_of(Window window) {
        for (int depth = 0; depth < 64; ++depth) {
            Window root = 0, parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(qdpy_, window, &root, &parent, &children, &count)) break;
            if (children) XFree(children);
            if (parent == 0 || parent == root) break;
            window = parent;
        }
        return window;
    }

    WindowId find_window_by_class(std::string const& class_name) override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        WindowId found = search_class(DefaultRootWindow(qdpy_), class_name, 0);
        return t.ok() || found ? found : 0;
    }

    std::string window_class(WindowId window) override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        return class_of(static_cast<Window>(window));
    }

    std::string window_title(WindowId window) override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        std::string title = text_property(static_cast<Window>(window), qatom("_NET_WM_NAME"), qatom("UTF8_STRING"));
        if (title.empty()) title = text_property(static_cast<Window>(window), XA_WM_NAME, AnyPropertyType);
        return title;
    }

    std::string window_process_image(WindowId window) override {
        std::optional<unsigned long> pid;
        {
            std::lock_guard<std::mutex> lock(qmutex_);
            Trap t(qdpy_);
            pid = cardinal_property(static_cast<Window>(window), qatom("_NET_WM_PID"));
        }
        if (!pid || !*pid) return {};
        char buf[4096];
        std::string const link = "/proc/" + std::to_string(*pid) + "/exe";
        ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
        if (n <= 0) return {};
        return std::string(buf, static_cast<std::size_t>(n));
    }

    std::uint32_t window_process_id(WindowId window) override {
        std::lock_guard<std::mutex> lock(qmutex_);
        Trap t(qdpy_);
        auto pid = cardinal_property(static_cast<Window>(window), qatom("_NET_WM_PID"));
        return pid ? static_cast<std::uint32_t>(*pid) : 0;
    }

    HookId add_button_hook(std::function<void(Point)> on_button_down) override {
        if (!select_raw_events()) return 0;
        HookId id = ++next_hook_;
        button_hooks_[id] = std::move(on_button_down);
        return id;
    }

    HookId add_escape_hook(std::function<void()> on_escape_down) override {
        if (!select_raw_events()) return 0;
        HookId id = ++next_hook_;
        escape_hooks_[id] = std::move(on_escape_down);
        return id;
    }

    void remove_hook(HookId hook) override {
        button_hooks_.erase(hook);
        escape_hooks_.erase(hook);
        if (button_hooks_.empty() && escape_hooks_.empty() && raw_selected_) {
            XIEventMask mask;
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            mask.deviceid = XIAllMasterDevices;
            mask.mask_len = sizeof(bits);
            mask.mask = bits;
            XISelectEvents(dpy_, root_, &mask, 1);
            XFlush(dpy_);
            raw_selected_ = false;
        }
    }

    bool watch_window(WindowId window, WindowWatch watch) override {
        {
            Trap t(dpy_);
            XSelectInput(dpy_, static_cast<Window>(window), StructureNotifyMask | PropertyChangeMask);
            if (!t.ok()) return false;
        }
        watches_[window] = std::move(watch);
        return true;
    }

    void unwatch_window(WindowId window) override {
        if (!watches_.erase(window)) return;
        Trap t(dpy_);
        XSelectInput(dpy_, static_cast<Window>(window), NoEventMask);
    }

    void pump() override {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            dispatch(ev);
        }
    }

    int connection_fd() override { return ConnectionNumber(dpy_); }

private:
    struct Win {
        LayeredWindowHandler handler;
        Rect rect;
        GC gc = nullptr;
        bool visible = false;
        std::vector<unsigned char> pixels;
        std::int32_t width = 0, height = 0;
        std::vector<XRectangle> shape;
        bool shape_set = false;
    };

    // The UI loop iterates GLib's default main context (the browser engine
    // lives there); our events are read there too. Events Xlib has already
    // read into its queue do not show on the descriptor, hence the checks.
    struct Source {
        GSource base;
        X11LayeredWindows* self;
        GPollFD fd;
    };
    static gboolean source_prepare(GSource* s, gint* timeout) {
        *timeout = -1;
        return XEventsQueued(reinterpret_cast<Source*>(s)->self->dpy_, QueuedAlready) > 0;
    }
    static gboolean source_check(GSource* s) {
        auto* src = reinterpret_cast<Source*>(s);
        if (src->fd.revents & G_IO_IN) return XPending(src->self->dpy_) > 0;
        return XEventsQueued(src->self->dpy_, QueuedAlready) > 0;
    }
    static gboolean source_dispatch(GSource* s, GSourceFunc, gpointer) {
        reinterpret_cast<Source*>(s)->self->pump();
        return G_SOURCE_CONTINUE;
    }
    void attach_source() {
        auto const& g = detail::glib_symbols();
        if (!g.ok()) return;  // no main context in this program: pump() is called directly
        static GSourceFuncs funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};
        source_ = g.source_new(&funcs, sizeof(Source));
        auto* src = reinterpret_cast<Source*>(source_);
        src->self = this;
        src->fd.fd = ConnectionNumber(dpy_);
        src->fd.events = G_IO_IN;
        g.source_add_poll(source_, &src->fd);
        g.source_set_name(source_, "yonu-layered-windows");
        g.source_attach(source_, nullptr);
    }

    Win* find(WindowId window) {
        auto it = windows_.find(window);
        return it == windows_.end() ? nullptr : &it->second;
    }

    Atom atom(char const* name) { return XInternAtom(dpy_, name, False); }
    Atom qatom(char const* name) { return XInternAtom(qdpy_, name, False); }

    std::string class_of(Window w) {
        XClassHint hint{};
        std::string out;
        if (XGetClassHint(qdpy_, w, &hint)) {
            if (hint.res_class) out = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return out;
    }

    std::optional<WindowId> window_property(Window w, Atom prop) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(qdpy_, w, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) !=
            Success)
            return std::nullopt;
        std::optional<WindowId> out;
        if (data && format == 32 && count >= 1) out = static_cast<WindowId>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return out;
    }

    std::optional<unsigned long> cardinal_property(Window w, Atom prop) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(qdpy_, w, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) !=
            Success)
            return std::nullopt;
        std::optional<unsigned long> out;
        if (data && format == 32 && count >= 1) out = *reinterpret_cast<unsigned long*>(data);
        if (data) XFree(data);
        return out;
    }

    std::string text_property(Window w, Atom prop, Atom type_wanted) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(qdpy_, w, prop, 0, 1024, False, type_wanted, &type, &format, &count, &after, &data) !=
            Success)
            return {};
        std::string out;
        if (data && format == 8) out.assign(reinterpret_cast<char*>(data), count);
        if (data) XFree(data);
        return out;
    }

    // Window managers put top-level windows inside frames of their own, so
    // the children of the root's children are looked at too.
    WindowId search_class(Window parent, std::string const& cls, int depth) {
        Window root_ret = 0, parent_ret = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(qdpy_, parent, &root_ret, &parent_ret, &children, &n)) return 0;
        WindowId found = 0;
        for (unsigned i = n; i-- > 0 && !found;) {  // topmost first
            if (class_of(children[i]) == cls) found = children[i];
        }
        if (!found && depth < 1) {
            for (unsigned i = n; i-- > 0 && !found;) found = search_class(children[i], cls, depth + 1);
        }
        if (children) XFree(children);
        return found;
    }

    void repaint(WindowId window, Win& w) {
        if (w.pixels.empty() || !w.visible) return;
        XImage* img = XCreateImage(dpy_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                   reinterpret_cast<char*>(w.pixels.data()), static_cast<unsigned>(w.width),
                                   static_cast<unsigned>(w.height), 32, w.width * 4);
        if (!img) return;
        XPutImage(dpy_, static_cast<Window>(window), w.gc, img, 0, 0, 0, 0, static_cast<unsigned>(w.width),
                  static_cast<unsigned>(w.height));
        img->data = nullptr;  // ours
        XDestroyImage(img);
    }

    // The input shape: runs of pixels with alpha above 0, row by row, with
    // equal neighbouring rows joined into one band.
    void update_input_shape(WindowId window, Win& w) {
        if (!has_shape_) return;
        std::vector<XRectangle> rects;
        std::vector<std::pair<int, int>> prev_runs, runs;
        std::size_t band_start = 0;
        int band_y = 0;
        auto const* px = w.pixels.data();
        for (int y = 0; y < w.height; ++y) {
            runs.clear();
            auto const* row = px + static_cast<std::size_t>(y) * w.width * 4;
            int x = 0;
            while (x < w.width) {
                while (x < w.width && row[x * 4 + 3] == 0) ++x;
                int const start = x;
                while (x < w.width && row[x * 4 + 3] != 0) ++x;
                if (x > start) runs.push_back({start, x});
            }
            if (y > 0 && runs == prev_runs) {
                for (std::size_t i = band_start; i < rects.size(); ++i)
                    rects[i].height = static_cast<unsigned short>(y - band_y + 1);
                continue;
            }
            band_start = rects.size();
            band_y = y;
            for (auto const& [a, b] : runs)
                rects.push_back(
                    XRectangle{static_cast<short>(a), static_cast<short>(y), static_cast<unsigned short>(b - a), 1});
            prev_runs = runs;
        }
        auto same = [](XRectangle const& a, XRectangle const& b) {
            return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
        };
        if (w.shape_set && std::equal(rects.begin(), rects.end(), w.shape.begin(), w.shape.end(), same)) return;
        XShapeCombineRectangles(dpy_, static_cast<Window>(window), ShapeInput, 0, 0, rects.data(),
                                static_cast<int>(rects.size()), ShapeSet, YXBanded);
        w.shape = std::move(rects);
        w.shape_set = true;
        apply_bounding_shape(window, w);
    }

    // Without a compositing manager the window shows only its painted
    // pixels; with one, all of it (the manager blends the alpha).
    void apply_bounding_shape(WindowId window, Win const& w) {
        if (!has_shape_) return;
        if (composited_) {
            XShapeCombineMask(dpy_, static_cast<Window>(window), ShapeBounding, 0, 0, None, ShapeSet);
        } else {
            XShapeCombineRectangles(dpy_, static_cast<Window>(window), ShapeBounding, 0, 0,
                                    const_cast<XRectangle*>(w.shape.data()), static_cast<int>(w.shape.size()), ShapeSet,
                                    YXBanded);
        }
    }

    // A compositing manager came or went: every window's shape follows.
    void compositor_changed() {
        bool const now = XGetSelectionOwner(dpy_, cm_selection_) != None;
        if (now == composited_) return;
        composited_ = now;
        for (auto& [id, w] : windows_) {
            apply_bounding_shape(id, w);
            if (w.visible) repaint(id, w);
        }
        XFlush(dpy_);
    }

    bool select_raw_events() {
        if (raw_selected_) return true;
        if (xi_opcode_ < 0) return false;
        XIEventMask mask;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawKeyPress);
        mask.deviceid = XIAllMasterDevices;
        mask.mask_len = sizeof(bits);
        mask.mask = bits;
        Trap t(dpy_);
        XISelectEvents(dpy_, root_, &mask, 1);
        raw_selected_ = t.ok();
        return raw_selected_;
    }

    void dispatch(XEvent& ev) {
        if (ev.type == GenericEvent && ev.xcookie.extension == xi_opcode_) {
            if (!XGetEventData(dpy_, &ev.xcookie)) return;
            int const evtype = ev.xcookie.evtype;
            auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
            int const detail = raw ? raw->detail : 0;
            XFreeEventData(dpy_, &ev.xcookie);
            if (evtype == XI_RawButtonPress && detail >= 1 && detail <= 3) {
                Window r = 0, c = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned mask = 0;
                XQueryPointer(dpy_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
                auto hooks = button_hooks_;
                for (auto& [id, fn] : hooks)
                    if (fn) fn(Point{rx, ry});
            } else if (evtype == XI_RawKeyPress && detail == escape_code_) {
                auto hooks = escape_hooks_;
                for (auto& [id, fn] : hooks)
                    if (fn) fn();
            }
            return;
        }
        if (has_fixes_ && ev.type == fixes_event_ + XFixesSelectionNotify) {
            compositor_changed();
            return;
        }
        if (ev.type == PropertyNotify && ev.xproperty.window == root_ && ev.xproperty.atom != XA_RESOURCE_MANAGER)
            return;
        if ((has_randr_ && ev.type == randr_event_ + RRScreenChangeNotify) ||
            (ev.type == ConfigureNotify && ev.xconfigure.window == root_) ||
            (ev.type == PropertyNotify && ev.xproperty.window == root_)) {
            if (has_randr_) XRRUpdateConfiguration(&ev);
            std::vector<std::function<void()>> calls;
            for (auto& [id, w] : windows_)
                if (w.handler.on_display_change) calls.push_back(w.handler.on_display_change);
            for (auto& [id, w] : watches_)
                if (w.on_display_change) calls.push_back(w.on_display_change);
            for (auto& fn : calls) fn();
            return;
        }
        auto const window = static_cast<WindowId>(ev.xany.window);
        if (auto it = watches_.find(window); it != watches_.end()) {
            WindowWatch watch = it->second;  // the handlers may change the watches
            switch (ev.type) {
                case ConfigureNotify:
                    if (watch.on_configure) watch.on_configure();
                    break;
                case MapNotify:
                    if (watch.on_map) watch.on_map(true);
                    break;
                case UnmapNotify:
                    if (watch.on_map) watch.on_map(false);
                    break;
                case PropertyNotify:
                    if ((ev.xproperty.atom == atom("_NET_WM_STATE") || ev.xproperty.atom == atom("WM_STATE")) &&
                        watch.on_state)
                        watch.on_state();
                    break;
                case DestroyNotify:
                    watches_.erase(window);
                    if (watch.on_destroyed) watch.on_destroyed();
                    break;
                default:
                    break;
            }
            return;
        }
        auto* w = find(window);
        if (!w) return;
        if (ev.type == Expose) {
            if (ev.xexpose.count == 0) repaint(window, *w);
            return;
        }
        LayeredMouseEvent m;
        unsigned state = 0;
        switch (ev.type) {
            case MotionNotify:
                m.kind = LayeredMouse::Move;
                m.x = ev.xmotion.x;
                m.y = ev.xmotion.y;
                state = ev.xmotion.state;
                break;
            case ButtonPress:
            case ButtonRelease: {
                bool const down = ev.type == ButtonPress;
                m.x = ev.xbutton.x;
                m.y = ev.xbutton.y;
                state = ev.xbutton.state;
                switch (ev.xbutton.button) {
                    case Button1:
                        m.kind = down ? LayeredMouse::LeftDown : LayeredMouse::LeftUp;
                        break;
                    case Button3:
                        m.kind = down ? LayeredMouse::RightDown : LayeredMouse::RightUp;
                        break;
                    case Button4:
                    case Button5:
                        if (!down) return;
                        m.kind = LayeredMouse::Wheel;
                        m.x = ev.xbutton.x_root;
                        m.y = ev.xbutton.y_root;
                        m.wheel_delta = ev.xbutton.button == Button4 ? 120 : -120;
                        break;
                    default:
                        return;
                }
                break;
            }
            case LeaveNotify:
                if (ev.xcrossing.mode != NotifyNormal) return;
                m.kind = LayeredMouse::Leave;
                m.x = ev.xcrossing.x;
                m.y = ev.xcrossing.y;
                state = ev.xcrossing.state;
                break;
            default:
                return;
        }
        m.shift = state & ShiftMask;
        m.control = state & ControlMask;
        m.left_button = state & Button1Mask;
        m.right_button = state & Button3Mask;
        auto handler = w->handler.on_mouse;  // it may destroy the window
        if (handler) handler(m);
    }

    GSource* source_ = nullptr;
    ::Display* dpy_;
    // Questions about other applications' windows go through a connection of
    // their own, under a lock, so that any thread may ask them.
    ::Display* qdpy_;
    std::mutex qmutex_;
    int screen_ = 0;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    Colormap colormap_ = 0;
    bool has_shape_ = false;
    bool has_fixes_ = false;
    int fixes_event_ = 0;
    Atom cm_selection_ = None;
    bool composited_ = false;  // a compositing manager owns cm_selection_
    bool has_randr_ = false;
    int randr_event_ = 0;
    int xi_opcode_ = -1;
    bool raw_selected_ = false;
    int escape_code_ = 0;
    unsigned long last_error_ = 0;
    std::map<WindowId, Win> windows_;
    std::map<WindowId, WindowWatch> watches_;
    HookId next_hook_ = 0;
    std::map<HookId, std::function<void(Point)>> button_hooks_;
    std::map<HookId, std::function<void()>> escape_hooks_;
};

// No display: nothing can be created, nothing is in front.
class NoLayeredWindows final : public LayeredWindowSystem {
public:
    WindowId create(LayeredWindowParams) override { return 0; }
    unsigned long last_error() const override { return 1; }
    void destroy(WindowId) override {}
    bool exists(WindowId) override { return false; }
    bool show(WindowId, bool) override { return false; }
    bool is_visible(WindowId) override { return false; }
    bool raise_to_top(WindowId) override { return false; }
    std::optional<Rect> window_rect(WindowId) override { return std::nullopt; }
    bool set_rect(WindowId, Rect const&) override { return false; }
    std::optional<Point> screen_to_client(WindowId, Point) override { return std::nullopt; }
    bool update(WindowId, Point, std::int32_t, std::int32_t, void const*) override { return false; }
    bool activate(WindowId) override { return false; }
    WindowId foreground_window() override { return 0; }
    bool window_holds(WindowId, WindowId) override { return false; }
    WindowId find_window_by_class(std::string const&) override { return 0; }
    std::string window_class(WindowId) override { return {}; }
    std::string window_title(WindowId) override { return {}; }
    std::string window_process_image(WindowId) override { return {}; }
    std::uint32_t window_process_id(WindowId) override { return 0; }
    HookId add_button_hook(std::function<void(Point)>) override { return 0; }
    HookId add_escape_hook(std::function<void()>) override { return 0; }
    void remove_hook(HookId) override {}
    bool watch_window(WindowId, WindowWatch) override { return false; }
    void unwatch_window(WindowId) override {}
    void pump() override {}
    int connection_fd() override { return -1; }
};

std::shared_ptr<LayeredWindowSystem>& slot() {
    static std::shared_ptr<LayeredWindowSystem> system;
    return system;
}

}  // namespace

std::shared_ptr<LayeredWindowSystem> open_x11_layered_windows(char const* name) {
    ::Display* dpy = XOpenDisplay(name);
    if (!dpy) return nullptr;
    ::Display* query = XOpenDisplay(name);
    if (!query) {
        XCloseDisplay(dpy);
        return nullptr;
    }
    return std::make_shared<X11LayeredWindows>(dpy, query);
}

std::shared_ptr<LayeredWindowSystem> layered_windows() {
    auto& s = slot();
    if (!s) {
        s = open_x11_layered_windows();
        if (!s) s = std::make_shared<NoLayeredWindows>();
    }
    return s;
}

std::shared_ptr<LayeredWindowSystem> set_layered_windows(std::shared_ptr<LayeredWindowSystem> system) {
    auto previous = slot();
    slot() = std::move(system);
    return previous;
}

}  // namespace yonu::platform
