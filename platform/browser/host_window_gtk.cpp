// Host windows on GTK 3 / X11. The window is a plain GtkWindow without
// decorations; the browser's view becomes a child widget of its area (see
// embed_area_gtk.h), so the host only paints its background in the margin
// around it, and presses there start the window manager's resize.
#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>

#include "platform/app_identity.h"
#include "platform/browser/embed_area_gtk.h"
#include "platform/host_window.h"

namespace yonu::platform {

namespace {

struct Host {
    GtkWidget* widget = nullptr;
    GtkWidget* area = nullptr;
    HostWindowParams params;
    WindowId id = 0;
    GdkWindowState state{};
    guint exit_timer = 0;
    bool destroying = false;
    // The scales the owner last heard of: GTK's window scale and the
    // program's dpi.
    int scale = 1;
    unsigned dpi = 96;
    guint scale_timer = 0;
    // The minimum size last handed to the window manager, in GTK's units.
    int min_width = 0;
    int min_height = 0;
};

// GTK on X11 only, through XWayland in a Wayland session: the engine's start
// chooses it first; a window or a box made before that does the same.
bool start_gtk() {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr);
}

std::map<WindowId, Host*>& hosts() {
    static std::map<WindowId, Host*> m;
    return m;
}

// GTK's window scale: its units are this many device pixels.
int scale_of(GtkWidget* w) { return std::max(1, gtk_widget_get_scale_factor(w)); }

// A size in device pixels in GTK's units, rounded up: a window never ends up
// smaller than asked for.
int units(int device, int scale) { return (device + scale - 1) / scale; }

void send(Host* h, HostEvent const& e) {
    if (h->params.proc) h->params.proc(h->id, e);
}

SizeKind kind_of(GdkWindowState s) {
    if (s & GDK_WINDOW_STATE_ICONIFIED) return SizeKind::Minimized;
    if (s & GDK_WINDOW_STATE_MAXIMIZED) return SizeKind::Maximized;
    return SizeKind::Restored;
}

gboolean on_exit_timer(gpointer p) {
    auto* h = static_cast<Host*>(p);
    h->exit_timer = 0;
    send(h, {HostMessage::ExitSizeMove});
    return G_SOURCE_REMOVE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
    auto* h = static_cast<Host*>(p);
    send(h, {HostMessage::Move});
    send(h, {HostMessage::Size, kind_of(h->state)});
    // The window manager does not say when the user lets go: a quiet moment
    // after the last change ends the move or resize.
    if (h->exit_timer) g_source_remove(h->exit_timer);
    h->exit_timer = g_timeout_add(300, on_exit_timer, h);
    return FALSE;
}

gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
    auto* h = static_cast<Host*>(p);
    h->state = e->new_window_state;
    constexpr auto kSizeStates = GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED;
    if (e->changed_mask & kSizeStates) send(h, {HostMessage::Size, kind_of(h->state)});
    if (e->changed_mask & GDK_WINDOW_STATE_FOCUSED) send(h, {HostMessage::Activate});
    return FALSE;
}

void on_map(GtkWidget*, gpointer p) {
    HostEvent e{HostMessage::ShowWindow};
    e.shown = true;
    send(static_cast<Host*>(p), e);
}

void on_unmap(GtkWidget*, gpointer p) { send(static_cast<Host*>(p), {HostMessage::ShowWindow}); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    send(static_cast<Host*>(p), {HostMessage::Close});
    return TRUE;  // the owner decides; the window stays
}

unsigned program_dpi() {
    unsigned const dpi = current_display()->screen_dpi();
    return dpi != 0 ? dpi : 96;
}

// Tells the owner of a new scale once its sources have settled: a desktop
// changes GTK's scale, Xft/DPI and Xft.dpi one after the other.
gboolean on_scale_settled(gpointer p) {
    auto* h = static_cast<Host*>(p);
    h->scale_timer = 0;
    int const scale = scale_of(h->widget);
    unsigned const dpi = program_dpi();
    if (scale == h->scale && dpi == h->dpi) return G_SOURCE_REMOVE;
    HostEvent e{HostMessage::DpiChanged};
    constexpr auto kNotTheOwners =
        GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    GdkWindow* gw = gtk_widget_get_window(h->widget);
    auto const at = current_display()->window_rect(h->id);
    if (!(h->state & kNotTheOwners) && gw && at) {
        // GTK keeps a window's size in its units through a change of its
        // own scale (its device size follows), so its device size at the
        // scale before is its units times that scale; the page keeps its
        // size in page pixels when the device size follows the program's
        // dpi alone. GNOME's 200 % moves both and leaves the device size
        // where GTK put it; either alone is made up for.
        double const f = static_cast<double>(h->scale) * dpi / h->dpi;
        int const width = std::max(1, static_cast<int>(std::lround(gdk_window_get_width(gw) * f)));
        int const height = std::max(1, static_cast<int>(std::lround(gdk_window_get_height(gw) * f)));
        e.suggested = {at->left, at->top, at->left + width, at->top + height};
    }
    h->scale = scale;
    h->dpi = dpi;
    send(h, e);
    return G_SOURCE_REMOVE;
}

void scale_may_have_changed(Host* h) {
    if (h->scale_timer) g_source_remove(h->scale_timer);
    h->scale_timer = g_timeout_add(200, on_scale_settled, h);
}

void on_scale(GObject*, GParamSpec*, gpointer p) { scale_may_have_changed(static_cast<Host*>(p)); }

void on_monitors(GdkScreen*, gpointer p) {
    auto* h = static_cast<Host*>(p);
    // GTK's own scale changed: it says so this way too, right after it has
    // resized the window by the ratio; a fit to the work area now would take
    // that size for the window's. The owner hears of the scale instead,
    // and fits what it suggests.
    if (scale_of(h->widget) != h->scale) {
        scale_may_have_changed(h);
        return;
    }
    send(h, {HostMessage::DisplayChange});
}

void every_scale_may_have_changed() {
    for (auto& [id, h] : hosts()) scale_may_have_changed(h);
}

// The program's dpi is the Xft.dpi of the root's resources, which a
// desktop changes while the program runs; XSETTINGS' Xft/DPI reaches GTK.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
    auto const* ev = static_cast<XEvent const*>(native);
    if (ev->type == PropertyNotify && ev->xproperty.atom == XA_RESOURCE_MANAGER) every_scale_may_have_changed();
    return GDK_FILTER_CONTINUE;
}

void watch_the_desktops_scale() {
    static bool watching = false;
    if (watching) return;
    watching = true;
    GdkWindow* root = gdk_get_default_root_window();
    if (GDK_IS_X11_WINDOW(root)) {
        ::Display* x = GDK_WINDOW_XDISPLAY(root);
        XWindowAttributes a{};
        if (XGetWindowAttributes(x, GDK_WINDOW_XID(root), &a))
            XSelectInput(x, GDK_WINDOW_XID(root), a.your_event_mask | PropertyChangeMask);
        gdk_window_add_filter(root, on_root_event, nullptr);
    }
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { every_scale_may_have_changed(); }), nullptr);
}

GdkWindowEdge edge_of(int code, bool& ok) {
    ok = true;
    switch (code) {
        case 10:
            return GDK_WINDOW_EDGE_WEST;
        case 11:
            return GDK_WINDOW_EDGE_EAST;
        case 12:
            return GDK_WINDOW_EDGE_NORTH;
        case 13:
            return GDK_WINDOW_EDGE_NORTH_WEST;
        case 14:
            return GDK_WINDOW_EDGE_NORTH_EAST;
        case 15:
            return GDK_WINDOW_EDGE_SOUTH;
        case 16:
            return GDK_WINDOW_EDGE_SOUTH_WEST;
        case 17:
            return GDK_WINDOW_EDGE_SOUTH_EAST;
        default:
            ok = false;
            return GDK_WINDOW_EDGE_NORTH_WEST;
    }
}

gboolean on_press(GtkWidget* w, GdkEventButton* e, gpointer p) {
    auto* h = static_cast<Host*>(p);
    if (e->button != 1 || e->type != GDK_BUTTON_PRESS || !h->params.hit_test) return FALSE;
    // Only presses on the margin itself: one the page left unhandled comes up
    // from the view's own window, in its coordinates.
    if (e->window != gtk_widget_get_window(w)) return FALSE;
    int const code = h->params.hit_test(h->id, Point{static_cast<int>(e->x), static_cast<int>(e->y)});
    bool ok = false;
    GdkWindowEdge const edge = edge_of(code, ok);
    if (!ok) return FALSE;
    gtk_window_begin_resize_drag(GTK_WINDOW(w), edge, static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                 static_cast<gint>(e->y_root), e->time);
    return TRUE;
}

// mutter keeps a minimised window mapped, so GTK's deiconify (a map request)
// is no request to it, and it keeps a program's own call to the front for
// later: the user's restore is asked for as the taskbar asks, which every
// window manager honours.
void activate_as_the_user(Host* h) {
    GdkWindow* gw = gtk_widget_get_window(h->widget);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    ::Display* x = GDK_WINDOW_XDISPLAY(gw);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = GDK_WINDOW_XID(gw);
    ev.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager: the user's own
    ev.xclient.data.l[1] = static_cast<long>(gdk_x11_get_server_time(gw));
    XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(x);
}

class GtkHostWindows final : public HostWindows {
public:
    WindowId create(HostWindowParams params) override {
        if (!start_gtk()) return 0;
        auto* h = new Host;
        h->params = std::move(params);
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        h->widget = w;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_window_set_wmclass(GTK_WINDOW(w), h->params.class_name.c_str(), h->params.class_name.c_str());
        G_GNUC_END_IGNORE_DEPRECATIONS
        set_default_window_icon();
        gtk_window_set_title(GTK_WINDOW(w), h->params.title.c_str());
        gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
        // The owner speaks device pixels; GTK's units are its window scale's.
        Rect const& r = h->params.rect;
        int const s = scale_of(w);
        gtk_window_set_default_size(GTK_WINDOW(w), std::max(1, units(r.width(), s)), std::max(1, units(r.height(), s)));
        gtk_window_move(GTK_WINDOW(w), r.left / s, r.top / s);
        std::uint32_t const c = h->params.background_rgb;
        GtkCssProvider* css = gtk_css_provider_new();
        char buf[96];
        g_snprintf(buf, sizeof buf, "window { background-color: #%06x; }", c & 0xFFFFFFu);
        gtk_css_provider_load_from_data(css, buf, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_widget_add_events(w, GDK_BUTTON_PRESS_MASK | GDK_STRUCTURE_MASK);
        g_signal_connect(w, "configure-event", G_CALLBACK(on_configure), h);
        g_signal_connect(w, "window-state-event", G_CALLBACK(on_state), h);
        g_signal_connect(w, "map", G_CALLBACK(on_map), h);
        g_signal_connect(w, "unmap", G_CALLBACK(on_unmap), h);
        g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), h);
        g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), h);
        g_signal_connect(w, "notify::scale-factor", G_CALLBACK(on_scale), h);
        g_signal_connect(gtk_widget_get_screen(w), "monitors-changed", G_CALLBACK(on_monitors), h);
        // The browser's view goes into this area, which fills the window but
        // for the margin the owner asks for. It has no window of its own: the
        // view paints into the host's.
        h->area = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(h->area), FALSE);
        gtk_widget_set_hexpand(h->area, TRUE);
        gtk_widget_set_vexpand(h->area, TRUE);
        gtk_container_add(GTK_CONTAINER(w), h->area);
        gtk_widget_realize(w);
        gtk_widget_show(h->area);
        GdkWindow* gw = gtk_widget_get_window(w);
        if (!gw || !GDK_IS_X11_WINDOW(gw)) {
            gtk_widget_destroy(w);
            delete h;
            return 0;
        }
        h->id = static_cast<WindowId>(gdk_x11_window_get_xid(gw));
        h->scale = scale_of(w);
        h->dpi = program_dpi();
        hosts()[h->id] = h;
        watch_the_desktops_scale();
        return h->id;
    }

    void destroy(WindowId window) override {
        auto it = hosts().find(window);
        if (it == hosts().end()) return;
        Host* h = it->second;
        hosts().erase(it);
        if (h->exit_timer) g_source_remove(h->exit_timer);
        if (h->scale_timer) g_source_remove(h->scale_timer);
        g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(h->widget), h);
        send(h, {HostMessage::Destroy});
        g_signal_handlers_disconnect_by_data(h->widget, h);
        // A view still in the area outlives the window, as a view in a window
        // of its own would: its engine holds it and destroys it on close.
        if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(h->area))) gtk_container_remove(GTK_CONTAINER(h->area), view);
        gtk_widget_destroy(h->widget);
        delete h;
        gdk_display_flush(gdk_display_get_default());
    }

    bool exists(WindowId window) override { return hosts().count(window) != 0; }

    void show(WindowId window, ShowCommand command) override {
        Host* h = find(window);
        if (!h) return;
        GtkWindow* w = GTK_WINDOW(h->widget);
        switch (command) {
            case ShowCommand::Hide:
                gtk_widget_hide(h->widget);
                break;
            case ShowCommand::Show:
                gtk_widget_show(h->widget);
                break;
            case ShowCommand::Maximize:
                gtk_window_maximize(w);
                gtk_widget_show(h->widget);
                break;
            case ShowCommand::Minimize:
                gtk_window_iconify(w);
                break;
            case ShowCommand::Restore: {
                auto const was = current_display()->show_state(h->id);
                gtk_window_deiconify(w);
                gtk_window_unmaximize(w);
                gtk_widget_show(h->widget);
                if (was && *was == ShowState::Minimized) activate_as_the_user(h);
                break;
            }
        }
        gdk_display_flush(gdk_display_get_default());
    }

    void bring_to_front(WindowId window) override {
        Host* h = find(window);
        if (!h) return;
        gtk_window_present(GTK_WINDOW(h->widget));
    }

    void set_min_size(WindowId window, int width, int height) override {
        Host* h = find(window);
        if (!h) return;
        int const s = scale_of(h->widget);
        GdkGeometry g{};
        g.min_width = std::max(1, units(width, s));
        g.min_height = std::max(1, units(height, s));
        // Each change costs a round trip to the server: none for no change.
        if (g.min_width == h->min_width && g.min_height == h->min_height) return;
        h->min_width = g.min_width;
        h->min_height = g.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(h->widget), nullptr, &g, GDK_HINT_MIN_SIZE);
        // GTK hands the hints on at its next layout; a resize the owner asks
        // for right after (a new scale lowers the minimum, then the size)
        // would meet the old minimum at the window manager.
        if (GdkWindow* gw = gtk_widget_get_window(h->widget)) {
            gdk_window_set_geometry_hints(gw, &g, GDK_HINT_MIN_SIZE);
            // A window now below its minimum is grown by GTK at its next
            // layout, to the minimum of the size GDK last heard of. Left to
            // then, that request reaches a window manager that answers late
            // after the owner's own resize, and undoes it: GTK makes it now.
            gtk_container_check_resize(GTK_CONTAINER(h->widget));
            gdk_display_sync(gdk_window_get_display(gw));
        }
    }

    // The window itself: the engine finds its area by it.
    WindowId embed_parent(WindowId window) override {
        Host* h = find(window);
        return h && h->area ? h->id : 0;
    }

    void set_child_area(WindowId window, Rect const& r) override {
        Host* h = find(window);
        if (!h || !h->area) return;
        // The owner measured `r` against the X window's size as the server
        // has it now, in device pixels; the allocation may still be the old
        // one (a Size comes from the configure before GTK allocates). As
        // margins, measured against that same size, the area follows every
        // later allocation: a shrink does not keep the old difference.
        int const s = scale_of(h->widget);
        int width = 0, height = 0;
        if (!x_size(h, width, height)) {
            width = gtk_widget_get_allocated_width(h->widget) * s;
            height = gtk_widget_get_allocated_height(h->widget) * s;
        }
        gtk_widget_set_margin_start(h->area, std::max(0, r.left) / s);
        gtk_widget_set_margin_top(h->area, std::max(0, r.top) / s);
        gtk_widget_set_margin_end(h->area, std::max(0, width - r.right) / s);
        gtk_widget_set_margin_bottom(h->area, std::max(0, height - r.bottom) / s);
    }

private:
    // The window's size on the X server, in device pixels.
    static bool x_size(Host* h, int& width, int& height) {
        GdkWindow* gw = gtk_widget_get_window(h->widget);
        if (!gw || !GDK_IS_X11_WINDOW(gw)) return false;
        GdkDisplay* gd = gdk_window_get_display(gw);
        gdk_x11_display_error_trap_push(gd);
        XWindowAttributes a{};
        Status const ok = XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gd), gdk_x11_window_get_xid(gw), &a);
        if (gdk_x11_display_error_trap_pop(gd) != 0 || !ok) return false;
        width = a.width;
        height = a.height;
        return true;
    }

    static Host* find(WindowId window) {
        auto it = hosts().find(window);
        return it == hosts().end() ? nullptr : it->second;
    }
};

std::mutex& windows_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<HostWindows>& windows_slot() {
    static std::shared_ptr<HostWindows> w = std::make_shared<GtkHostWindows>();
    return w;
}

}  // namespace

GtkWidget* embed_area_of(std::uint64_t xid) {
    auto it = hosts().find(static_cast<WindowId>(xid));
    if (it == hosts().end()) return nullptr;
    return it->second->area;
}

HostWindows& host_windows() {
    std::lock_guard<std::mutex> lock(windows_mutex());
    return *windows_slot();
}

std::shared_ptr<HostWindows> set_host_windows(std::shared_ptr<HostWindows> windows) {
    std::lock_guard<std::mutex> lock(windows_mutex());
    auto previous = windows_slot();
    windows_slot() = windows ? std::move(windows) : std::make_shared<GtkHostWindows>();
    return previous;
}

bool show_startup_error_box(std::string const& caption, std::string const& text, std::function<bool()> const& quit) {
    if (!start_gtk()) {
        // The box needs no X window of its own: in a Wayland session without
        // XWayland (the usual reason the engine did not start) GTK's own
        // Wayland backend serves it, so the user sees why nothing else came.
        // The engine's start chose X11 for the whole process, GDK_BACKEND
        // too; the program ends after the box.
        setenv("GDK_BACKEND", "x11,wayland", 1);
        gdk_set_allowed_backends("x11,wayland");
        if (!gtk_init_check(nullptr, nullptr)) return false;
    }
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    // The box's own loop, not gtk_dialog_run's: a quit signal ends it too.
    // The program's signal handler only sets its flag, so the loop looks at
    // it a few times a second.
    bool answered = false;
    g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog*, gint, gpointer p) { *static_cast<bool*>(p) = true; }),
                     &answered);
    guint const tick = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    gtk_widget_show(box);
    while (!answered && !(quit && quit())) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    g_signal_handlers_disconnect_by_data(box, &answered);
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace yonu::platform
