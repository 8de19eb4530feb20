// The tray icon as a GtkStatusIcon: the XEmbed system-tray protocol, which
// the desktops that have a tray speak. GtkStatusIcon is deprecated in GTK 3
// but is the toolkit's own client of that protocol, which is all we need.
//
// GTK is found at run time (the desktop program has it loaded for the
// browser engine), so the platform layer links no toolkit and the programs
// without a tray carry none.
#define G_DISABLE_CAST_CHECKS 1
#include "platform/tray_icon.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <clocale>
#include <mutex>

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace yonu::platform {
namespace {

// clang-format off
#define YONU_GTK_FUNCTIONS(X)                                                                      \
    X(gtk_init_check) X(gtk_status_icon_new_from_icon_name) X(gtk_status_icon_set_title)            \
    X(gtk_status_icon_set_tooltip_text) X(gtk_status_icon_set_visible) X(gtk_status_icon_is_embedded) \
    X(gtk_status_icon_get_geometry) X(g_signal_connect_data) X(g_signal_handlers_disconnect_matched) \
    X(g_object_unref) X(g_object_ref_sink) X(g_object_set_data) X(g_object_get_data) X(gtk_menu_new) \
    X(gtk_separator_menu_item_new) X(gtk_menu_item_new_with_label) X(gtk_widget_set_sensitive)     \
    X(gtk_menu_shell_append) X(gtk_widget_show_all) X(gtk_menu_popup_at_pointer) X(gtk_widget_destroy) \
    X(gdk_display_get_default) X(gdk_display_get_monitor_at_point) X(gdk_monitor_get_scale_factor) \
    X(g_idle_add) X(g_source_remove)
// clang-format on

struct Gtk {
#define YONU_GTK_MEMBER(name) decltype(&::name) name = nullptr;
    YONU_GTK_FUNCTIONS(YONU_GTK_MEMBER)
#undef YONU_GTK_MEMBER
    bool ok = false;
};

Gtk const& gtk() {
    static Gtk const api = [] {
        Gtk g;
        // Already loaded in the desktop program; loaded here otherwise.
        void* lib = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_GLOBAL);
        if (!lib) return g;
        bool all = true;
#define YONU_GTK_LOAD(name)                                         \
    g.name = reinterpret_cast<decltype(g.name)>(dlsym(lib, #name)); \
    all = all && g.name != nullptr;
        YONU_GTK_FUNCTIONS(YONU_GTK_LOAD)
#undef YONU_GTK_LOAD
        g.ok = all;
        return g;
    }();
    return api;
}

class GtkTrayIcon final : public TrayIcon {
public:
    ~GtkTrayIcon() override { remove(); }

    bool add(std::string const& tooltip, std::function<void(TrayMouseEvent const&)> on_mouse) override {
        if (icon_) return true;
        if (!gtk().ok || !gtk().gtk_init_check(nullptr, nullptr)) return false;
        std::setlocale(LC_NUMERIC, "C");  // GTK applied the user's locale: numbers we write keep "."
        on_mouse_ = std::move(on_mouse);
        icon_ = gtk().gtk_status_icon_new_from_icon_name("application-x-executable");
        if (!icon_) return false;
        gtk().gtk_status_icon_set_title(icon_, "yonu");
        gtk().gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        gtk().g_signal_connect_data(icon_, "button-press-event", G_CALLBACK(on_press), this, nullptr, GConnectFlags(0));
        gtk().g_signal_connect_data(icon_, "button-release-event", G_CALLBACK(on_release), this, nullptr,
                                    GConnectFlags(0));
        gtk().gtk_status_icon_set_visible(icon_, TRUE);
        return true;
    }

    bool set_tooltip(std::string const& tooltip) override {
        if (!icon_) return false;
        gtk().gtk_status_icon_set_tooltip_text(icon_, tooltip.c_str());
        return true;
    }

    // GtkStatusIcon has no balloons of its own.
    bool notify(std::string const&, std::string const&, int) override { return false; }

    void remove() override {
        if (idle_) {
            gtk().g_source_remove(idle_);
            idle_ = 0;
        }
        if (menu_) {
            gtk().gtk_widget_destroy(menu_);
            gtk().g_object_unref(menu_);
            menu_ = nullptr;
        }
        if (icon_) {
            gtk().g_signal_handlers_disconnect_matched(icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
            gtk().gtk_status_icon_set_visible(icon_, FALSE);
            gtk().g_object_unref(icon_);
            icon_ = nullptr;
        }
    }

    std::optional<Rect> icon_rect() override {
        if (!icon_ || !gtk().gtk_status_icon_is_embedded(icon_)) return std::nullopt;
        GdkRectangle area{};
        if (!gtk().gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
        // GDK reports application pixels; the program works in device pixels.
        int scale = 1;
        if (GdkDisplay* display = gtk().gdk_display_get_default()) {
            if (GdkMonitor* monitor = gtk().gdk_display_get_monitor_at_point(display, area.x, area.y))
                scale = std::max(1, gtk().gdk_monitor_get_scale_factor(monitor));
        }
        Rect r{area.x * scale, area.y * scale, (area.x + area.width) * scale, (area.y + area.height) * scale};
        if (r.empty()) return std::nullopt;
        return r;
    }

    void show_menu(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) override {
        if (menu_) {
            gtk().gtk_widget_destroy(menu_);
            gtk().g_object_unref(menu_);
        }
        chosen_ = 0;
        done_ = std::move(done);
        menu_ = gtk().gtk_menu_new();
        (gtk().g_object_ref_sink)(menu_);
        for (auto const& item : items) {
            GtkWidget* w = item.separator ? gtk().gtk_separator_menu_item_new()
                                          : gtk().gtk_menu_item_new_with_label(item.text.c_str());
            if (!item.separator) {
                gtk().gtk_widget_set_sensitive(w, !item.grayed);
                gtk().g_object_set_data(G_OBJECT(w), "yonu-id", GINT_TO_POINTER(item.id));
                gtk().g_signal_connect_data(w, "activate", G_CALLBACK(on_item), this, nullptr, GConnectFlags(0));
            }
            gtk().gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
        }
        gtk().g_signal_connect_data(menu_, "deactivate", G_CALLBACK(on_deactivate), this, nullptr, GConnectFlags(0));
        gtk().gtk_widget_show_all(menu_);
        gtk().gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr);
    }

private:
    static gboolean on_press(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
        auto* me = static_cast<GtkTrayIcon*>(self);
        if (ev->type == GDK_2BUTTON_PRESS && ev->button == 1) me->deliver(TrayMouse::LeftDoubleClick, ev->state);
        return TRUE;
    }
    static gboolean on_release(GtkStatusIcon*, GdkEventButton* ev, gpointer self) {
        auto* me = static_cast<GtkTrayIcon*>(self);
        if (ev->button == 1) me->deliver(TrayMouse::LeftUp, ev->state);
        if (ev->button == 3) me->deliver(TrayMouse::RightUp, ev->state);
        return TRUE;
    }
    void deliver(TrayMouse kind, unsigned state) {
        auto fn = on_mouse_;
        if (fn) fn(TrayMouseEvent{kind, (state & GDK_SHIFT_MASK) != 0});
    }
    static void on_item(GtkMenuItem* item, gpointer self) {
        static_cast<GtkTrayIcon*>(self)->chosen_ = GPOINTER_TO_INT(gtk().g_object_get_data(G_OBJECT(item), "yonu-id"));
    }
    // The menu closes before its item reports the choice, so the answer
    // waits for an idle turn of the loop.
    static void on_deactivate(GtkMenuShell*, gpointer self) {
        auto* me = static_cast<GtkTrayIcon*>(self);
        if (me->idle_) return;
        me->idle_ = gtk().g_idle_add(
            [](gpointer p) -> gboolean {
                auto* me = static_cast<GtkTrayIcon*>(p);
                me->idle_ = 0;
                auto done = std::move(me->done_);
                me->done_ = nullptr;
                if (done) done(me->chosen_);
                return G_SOURCE_REMOVE;
            },
            self);
    }

    GtkStatusIcon* icon_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void(TrayMouseEvent const&)> on_mouse_;
    std::function<void(int)> done_;
    int chosen_ = 0;
    guint idle_ = 0;
};

std::mutex g_factory_mutex;
std::function<std::unique_ptr<TrayIcon>()>& factory_slot() {
    static std::function<std::unique_ptr<TrayIcon>()> f;
    return f;
}

}  // namespace

std::unique_ptr<TrayIcon> make_tray_icon() {
    std::function<std::unique_ptr<TrayIcon>()> f;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        f = factory_slot();
    }
    if (f) return f();
    return std::make_unique<GtkTrayIcon>();
}

void set_tray_icon_factory(std::function<std::unique_ptr<TrayIcon>()> factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory_slot() = std::move(factory);
}

}  // namespace yonu::platform
