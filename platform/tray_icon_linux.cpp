// The tray icon on Linux desktops. Current desktops show status-notifier
// items: a D-Bus object (org.kde.StatusNotifierItem) that a watcher service
// lists for the panels, with its menu exported over com.canonical.dbusmenu;
// the panel draws the icon, the tooltip and the menu. Older desktops run an
// X system tray (the XEmbed protocol), served here by GTK's GtkStatusIcon,
// deprecated in GTK 3 but the toolkit's own client of that protocol. The
// icon goes to the status-notifier tray when a host runs, else to the X tray
// when one runs, else nowhere.
//
// GTK and GIO are found at run time (the desktop program has them loaded for
// the browser engine), so the platform layer links no toolkit and the
// programs without a tray carry none.
#define G_DISABLE_CAST_CHECKS 1
#include "platform/tray_icon.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/app_identity.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace yonu::platform {
namespace {

// clang-format off
#define YONU_GTK_FUNCTIONS(X)                                                                      \
    X(gtk_init_check) X(gtk_status_icon_new_from_icon_name) X(gtk_status_icon_new_from_file)      \
    X(gtk_status_icon_set_title)                                                                   \
    X(gtk_status_icon_set_tooltip_text) X(gtk_status_icon_set_visible) X(gtk_status_icon_is_embedded) \
    X(gtk_status_icon_get_geometry) X(g_signal_connect_data) X(g_signal_handlers_disconnect_matched) \
    X(g_object_unref) X(g_object_ref_sink) X(g_object_set_data) X(g_object_get_data) X(gtk_menu_new) \
    X(gtk_separator_menu_item_new) X(gtk_menu_item_new_with_label) X(gtk_widget_set_sensitive)     \
    X(gtk_menu_shell_append) X(gtk_widget_show_all) X(gtk_menu_popup_at_pointer) X(gtk_widget_destroy) \
    X(gdk_display_get_default) X(gdk_display_get_monitor_at_point) X(gdk_monitor_get_scale_factor) \
    X(g_idle_add) X(g_source_remove)                                                                \
    X(g_dbus_connection_new_for_address_sync) X(g_dbus_connection_call_sync) X(g_dbus_connection_call) \
    X(g_dbus_connection_register_object) X(g_dbus_connection_unregister_object)                     \
    X(g_dbus_connection_emit_signal) X(g_dbus_connection_close_sync) X(g_dbus_connection_get_unique_name) \
    X(g_dbus_node_info_new_for_xml) X(g_dbus_node_info_unref) X(g_dbus_node_info_lookup_interface)  \
    X(g_dbus_method_invocation_return_value) X(g_dbus_method_invocation_return_dbus_error)          \
    X(g_bus_watch_name_on_connection) X(g_bus_unwatch_name) X(g_error_free)                         \
    X(g_variant_new) X(g_variant_get) X(g_variant_unref) X(g_variant_new_string) X(g_variant_new_boolean) \
    X(g_variant_new_int32) X(g_variant_new_uint32) X(g_variant_new_object_path) X(g_variant_new_array) \
    X(g_variant_new_variant) X(g_variant_get_child_value) X(g_variant_get_variant) X(g_variant_get_boolean) \
    X(g_variant_get_int32) X(g_variant_n_children) X(g_variant_builder_new) X(g_variant_builder_add_value) \
    X(g_variant_builder_end) X(g_variant_builder_unref) X(g_variant_is_of_type) X(g_variant_lookup_value) \
    X(g_set_error_literal) X(g_dbus_error_quark)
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
        // Already loaded in the desktop program; loaded here otherwise. GIO
        // and GLib come with it.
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

// Calls a loaded function. Every entry is loaded before `ok` is set and the
// callers check `ok` (gtk_started) first; a missing entry still does
// nothing rather than jump to address 0.
template <typename F, typename... A>
auto call(F f, A&&... a) -> decltype(f(std::forward<A>(a)...)) {
    if (!f) return decltype(f(std::forward<A>(a)...))();
    return f(std::forward<A>(a)...);
}

// The one place the tray starts GTK.
bool gtk_started() {
    if (!gtk().ok || !call(gtk().gtk_init_check, nullptr, nullptr)) return false;
    // When GTK applied the user's locale, numbers we write keep "." (C);
    // the program set it so before its threads started, and then nothing
    // changes here.
    char const* numeric = std::setlocale(LC_NUMERIC, nullptr);
    if (!numeric || std::strcmp(numeric, "C") != 0) std::setlocale(LC_NUMERIC, "C");
    return true;
}

// Defined at the end of the file, after the X headers, whose macros clash
// with the names above.
bool x_system_tray_runs();

GVariantType const* vtype(char const* s) { return reinterpret_cast<GVariantType const*>(s); }

// A pop-up menu at the pointer; the answer comes after the menu closed.
class PopupMenu {
public:
    ~PopupMenu() { close(); }

    void show(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) {
        close();
        chosen_ = 0;
        done_ = std::move(done);
        if (!gtk_started()) {
            finish();
            return;
        }
        menu_ = call(gtk().gtk_menu_new);
        call(gtk().g_object_ref_sink, menu_);
        for (auto const& item : items) {
            GtkWidget* w = item.separator ? call(gtk().gtk_separator_menu_item_new)
                                          : call(gtk().gtk_menu_item_new_with_label, item.text.c_str());
            if (!item.separator) {
                call(gtk().gtk_widget_set_sensitive, w, !item.grayed);
                call(gtk().g_object_set_data, G_OBJECT(w), "yonu-id", GINT_TO_POINTER(item.id));
                call(gtk().g_signal_connect_data, w, "activate", G_CALLBACK(on_item), this, nullptr, GConnectFlags(0));
            }
            call(gtk().gtk_menu_shell_append, GTK_MENU_SHELL(menu_), w);
        }
        call(gtk().g_signal_connect_data, menu_, "deactivate", G_CALLBACK(on_deactivate), this, nullptr,
             GConnectFlags(0));
        call(gtk().gtk_widget_show_all, menu_);
        call(gtk().gtk_menu_popup_at_pointer, GTK_MENU(menu_), nullptr);
    }

    void close() {
        if (idle_) {
            call(gtk().g_source_remove, idle_);
            idle_ = 0;
        }
        if (menu_) {
            call(gtk().g_signal_handlers_disconnect_matched, menu_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
            call(gtk().gtk_widget_destroy, menu_);
            call(gtk().g_object_unref, menu_);
            menu_ = nullptr;
        }
        done_ = nullptr;
    }

private:
    static void on_item(GtkMenuItem* item, gpointer self) {
        static_cast<PopupMenu*>(self)->chosen_ =
            GPOINTER_TO_INT(call(gtk().g_object_get_data, G_OBJECT(item), "yonu-id"));
    }
    // The menu closes before its item reports the choice, so the answer
    // waits for an idle turn of the loop.
    static void on_deactivate(GtkMenuShell*, gpointer self) {
        auto* me = static_cast<PopupMenu*>(self);
        if (me->idle_) return;
        me->idle_ = call(
            gtk().g_idle_add,
            [](gpointer p) -> gboolean {
                auto* me = static_cast<PopupMenu*>(p);
                me->idle_ = 0;
                me->finish();
                return G_SOURCE_REMOVE;
            },
            self);
    }
    void finish() {
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(chosen_);
    }

    GtkWidget* menu_ = nullptr;
    std::function<void(int)> done_;
    int chosen_ = 0;
    guint idle_ = 0;
};

// The X system tray.
class GtkTrayIcon final : public TrayIcon {
public:
    ~GtkTrayIcon() override { remove(); }

    bool add(std::string const& tooltip, std::function<void(TrayMouseEvent const&)> on_mouse) override {
        if (icon_) return true;
        if (!gtk_started()) return false;
        on_mouse_ = std::move(on_mouse);
        // The program's own icon beside it; the theme's generic one when it is missing.
        std::string const file = app_icon_file(48);
        if (!file.empty() && ::access(file.c_str(), R_OK) == 0)
            icon_ = call(gtk().gtk_status_icon_new_from_file, file.c_str());
        if (!icon_) icon_ = call(gtk().gtk_status_icon_new_from_icon_name, "application-x-executable");
        if (!icon_) return false;
        call(gtk().gtk_status_icon_set_title, icon_, "yonu");
        call(gtk().gtk_status_icon_set_tooltip_text, icon_, tooltip.c_str());
        call(gtk().g_signal_connect_data, icon_, "button-press-event", G_CALLBACK(on_press), this, nullptr,
             GConnectFlags(0));
        call(gtk().g_signal_connect_data, icon_, "button-release-event", G_CALLBACK(on_release), this, nullptr,
             GConnectFlags(0));
        call(gtk().gtk_status_icon_set_visible, icon_, TRUE);
        return true;
    }

    bool set_tooltip(std::string const& tooltip) override {
        if (!icon_) return false;
        call(gtk().gtk_status_icon_set_tooltip_text, icon_, tooltip.c_str());
        return true;
    }

    // GtkStatusIcon has no balloons of its own.
    bool notify(std::string const&, std::string const&, int) override { return false; }

    void remove() override {
        menu_.close();
        if (icon_) {
            call(gtk().g_signal_handlers_disconnect_matched, icon_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
            call(gtk().gtk_status_icon_set_visible, icon_, FALSE);
            call(gtk().g_object_unref, icon_);
            icon_ = nullptr;
        }
    }

    std::optional<Rect> icon_rect() override {
        if (!icon_ || !call(gtk().gtk_status_icon_is_embedded, icon_)) return std::nullopt;
        GdkRectangle area{};
        if (!call(gtk().gtk_status_icon_get_geometry, icon_, nullptr, &area, nullptr)) return std::nullopt;
        // GDK reports application pixels; the program works in device pixels.
        int scale = 1;
        if (GdkDisplay* display = call(gtk().gdk_display_get_default)) {
            if (GdkMonitor* monitor = call(gtk().gdk_display_get_monitor_at_point, display, area.x, area.y))
                scale = std::max(1, call(gtk().gdk_monitor_get_scale_factor, monitor));
        }
        Rect r{area.x * scale, area.y * scale, (area.x + area.width) * scale, (area.y + area.height) * scale};
        if (r.empty()) return std::nullopt;
        return r;
    }

    void show_menu(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) override {
        menu_.show(items, std::move(done));
    }

    TrayHost host() const override { return TrayHost::Legacy; }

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
        if (fn) fn(TrayMouseEvent{kind, (state & GDK_SHIFT_MASK) != 0, std::nullopt});
    }

    GtkStatusIcon* icon_ = nullptr;
    PopupMenu menu_;
    std::function<void(TrayMouseEvent const&)> on_mouse_;
};

constexpr char const* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr char const* kWatcherPath = "/StatusNotifierWatcher";
constexpr char const* kItemPath = "/StatusNotifierItem";
constexpr char const* kMenuPath = "/MenuBar";
constexpr char const* kIconName = kAppIconName;
constexpr int kBusTimeoutMs = 2000;

constexpr char const* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
    <signal name="ItemActivationRequested"><arg type="i" name="id"/><arg type="u" name="timestamp"/></signal>
  </interface>
</node>)xml";

// The session bus the desktop announced. GIO would otherwise start a bus
// of its own through X11 autolaunch, which no tray listens on.
std::string session_bus_address() {
    if (char const* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    if (char const* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') {
        std::error_code ec;
        std::string const path = std::string(dir) + "/bus";
        if (std::filesystem::is_socket(path, ec)) return "unix:path=" + path;
    }
    return {};
}

// The status-notifier tray: the item and its menu on a connection of their
// own to the session bus.
class StatusNotifierIcon final : public TrayIcon {
public:
    ~StatusNotifierIcon() override { remove(); }

    void set_menu_source(const std::function<std::vector<TrayMenuItem>()>& items,
                         const std::function<void(int)>& chosen) override {
        menu_source_ = items;
        menu_chosen_ = chosen;
    }

    bool add(std::string const& tooltip, std::function<void(TrayMouseEvent const&)> on_mouse) override {
        if (bus_) return true;
        if (!gtk().ok) return false;
        std::string const address = session_bus_address();
        if (address.empty()) return false;
        GError* err = nullptr;
        bus_ = call(gtk().g_dbus_connection_new_for_address_sync, address.c_str(),
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &err);
        if (!bus_) {
            if (err) call(gtk().g_error_free, err);
            return false;
        }
        tooltip_ = tooltip;
        on_mouse_ = std::move(on_mouse);
        watcher_owner_ = name_owner(kWatcherName);
        if (watcher_owner_.empty() || !host_registered() || !export_objects() || !own_name() ||
            !register_with_watcher(true)) {
            remove();
            return false;
        }
        // A panel that restarts brings a new watcher, which knows no items.
        watch_ = call(gtk().g_bus_watch_name_on_connection, bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                      &StatusNotifierIcon::on_watcher, nullptr, this, nullptr);
        return true;
    }

    bool set_tooltip(std::string const& tooltip) override {
        if (!bus_) return false;
        tooltip_ = tooltip;
        call(gtk().g_dbus_connection_emit_signal, bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", "NewToolTip",
             nullptr, nullptr);
        return true;
    }

    // Notices belong to the desktop's notification service, not to the tray.
    bool notify(std::string const&, std::string const&, int) override { return false; }

    void remove() override {
        popup_.close();
        if (watch_) {
            call(gtk().g_bus_unwatch_name, watch_);
            watch_ = 0;
        }
        for (guint* id : {&item_reg_, &menu_reg_}) {
            if (*id) call(gtk().g_dbus_connection_unregister_object, bus_, *id);
            *id = 0;
        }
        if (node_) {
            call(gtk().g_dbus_node_info_unref, node_);
            node_ = nullptr;
        }
        if (bus_) {
            // Closing drops the well-known name; the watcher then forgets the item.
            call(gtk().g_dbus_connection_close_sync, bus_, nullptr, nullptr);
            call(gtk().g_object_unref, bus_);
            bus_ = nullptr;
        }
    }

    // The panel knows where it drew the icon; the item is never told.
    std::optional<Rect> icon_rect() override { return std::nullopt; }

    void show_menu(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) override {
        popup_.show(items, std::move(done));
    }

    TrayHost host() const override { return TrayHost::StatusNotifier; }

    void menu_changed() override { refresh_menu(); }

private:
    std::string name_owner(char const* name) {
        GError* err = nullptr;
        GVariant* r = call(gtk().g_dbus_connection_call_sync, bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", call(gtk().g_variant_new, "(s)", name), vtype("(s)"),
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
        if (!r) {
            if (err) call(gtk().g_error_free, err);
            return {};
        }
        char const* owner = nullptr;
        call(gtk().g_variant_get, r, "(&s)", &owner);
        std::string out = owner ? owner : "";
        call(gtk().g_variant_unref, r);
        return out;
    }

    // A watcher with no panel behind it shows nothing.
    bool host_registered() {
        GError* err = nullptr;
        GVariant* r =
            call(gtk().g_dbus_connection_call_sync, bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                 "Get", call(gtk().g_variant_new, "(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), vtype("(v)"),
                 G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
        if (!r) {
            if (err) call(gtk().g_error_free, err);
            return false;
        }
        GVariant* v = nullptr;
        call(gtk().g_variant_get, r, "(v)", &v);
        bool const yes = v && call(gtk().g_variant_is_of_type, v, vtype("b")) && call(gtk().g_variant_get_boolean, v);
        if (v) call(gtk().g_variant_unref, v);
        call(gtk().g_variant_unref, r);
        return yes;
    }

    bool export_objects() {
        node_ = call(gtk().g_dbus_node_info_new_for_xml, kIntrospection, nullptr);
        if (!node_) return false;
        static GDBusInterfaceVTable const vtable{
            &StatusNotifierIcon::on_call, &StatusNotifierIcon::on_get, nullptr, {}};
        GDBusInterfaceInfo* item = call(gtk().g_dbus_node_info_lookup_interface, node_, "org.kde.StatusNotifierItem");
        GDBusInterfaceInfo* menu = call(gtk().g_dbus_node_info_lookup_interface, node_, "com.canonical.dbusmenu");
        item_reg_ =
            call(gtk().g_dbus_connection_register_object, bus_, kItemPath, item, &vtable, this, nullptr, nullptr);
        menu_reg_ =
            call(gtk().g_dbus_connection_register_object, bus_, kMenuPath, menu, &vtable, this, nullptr, nullptr);
        return item_reg_ != 0 && menu_reg_ != 0;
    }

    // The well-known name the status-notifier protocol asks items to take.
    bool own_name() {
        static int counter = 0;
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        GError* err = nullptr;
        GVariant* r = call(gtk().g_dbus_connection_call_sync, bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           call(gtk().g_variant_new, "(su)", name_.c_str(), 4u /* do not queue */), vtype("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
        if (!r) {
            if (err) call(gtk().g_error_free, err);
            return false;
        }
        guint32 result = 0;
        call(gtk().g_variant_get, r, "(u)", &result);
        call(gtk().g_variant_unref, r);
        return result == 1;  // primary owner
    }

    bool register_with_watcher(bool wait) {
        GVariant* args = call(gtk().g_variant_new, "(s)", name_.c_str());
        if (!wait) {
            call(gtk().g_dbus_connection_call, bus_, kWatcherName, kWatcherPath, kWatcherName,
                 "RegisterStatusNotifierItem", args, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr,
                 nullptr);
            return true;
        }
        GError* err = nullptr;
        GVariant* r =
            call(gtk().g_dbus_connection_call_sync, bus_, kWatcherName, kWatcherPath, kWatcherName,
                 "RegisterStatusNotifierItem", args, nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &err);
        if (!r) {
            if (err) call(gtk().g_error_free, err);
            return false;
        }
        call(gtk().g_variant_unref, r);
        return true;
    }

    static void on_watcher(GDBusConnection*, gchar const*, gchar const* owner, gpointer self) {
        auto* me = static_cast<StatusNotifierIcon*>(self);
        if (!owner || me->watcher_owner_ == owner) return;
        me->watcher_owner_ = owner;
        me->register_with_watcher(false);
    }

    // --- the item --------------------------------------------------------

    GVariant* item_property(std::string_view name) {
        auto& g = gtk();
        if (name == "Category") return g.g_variant_new_string("ApplicationStatus");
        if (name == "Id") return g.g_variant_new_string("yonu");
        if (name == "Title") return g.g_variant_new_string("yonu");
        if (name == "Status") return g.g_variant_new_string("Active");
        if (name == "WindowId") return g.g_variant_new_int32(0);
        if (name == "IconName") return g.g_variant_new_string(kIconName);
        // The panel finds the icon in the theme folder beside the program,
        // installed or not.
        if (name == "IconThemePath") return g.g_variant_new_string(app_icon_theme_folder().c_str());
        if (name == "OverlayIconName" || name == "AttentionIconName") return g.g_variant_new_string("");
        if (name == "ToolTip") {
            GVariant* pixmaps = g.g_variant_new_array(vtype("(iiay)"), nullptr, 0);
            return g.g_variant_new("(s@a(iiay)ss)", kIconName, pixmaps, tooltip_.c_str(), "");
        }
        if (name == "ItemIsMenu") return g.g_variant_new_boolean(FALSE);
        if (name == "Menu") return g.g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    void item_call(std::string_view method, GVariant* params, GDBusMethodInvocation* inv) {
        // The tray tells where it was clicked, not where the icon is. The
        // parameters belong to the invocation: read before it is answered.
        std::optional<Point> at;
        if (params && call(gtk().g_variant_is_of_type, params, vtype("(ii)"))) {
            gint32 x = 0;
            gint32 y = 0;
            call(gtk().g_variant_get, params, "(ii)", &x, &y);
            at = Point{x, y};
        }
        call(gtk().g_dbus_method_invocation_return_value, inv, nullptr);
        TrayMouse kind = TrayMouse::LeftUp;
        if (method == "Activate") {
            kind = TrayMouse::LeftUp;
        } else if (method == "SecondaryActivate") {
            kind = TrayMouse::MiddleUp;
        } else if (method == "ContextMenu") {
            kind = TrayMouse::RightUp;
        } else {
            return;  // Scroll
        }
        auto fn = on_mouse_;
        if (fn) fn(TrayMouseEvent{kind, false, at});
    }

    // --- the menu --------------------------------------------------------

    // Menu ids: an entry's own id when it has one, else its place in the
    // list (small numbers, below every command id); 0 is the root.
    static int menu_id(std::vector<TrayMenuItem> const& items, std::size_t i) {
        return !items[i].separator && items[i].id > 0 ? items[i].id : static_cast<int>(i) + 1;
    }

    // Reads the entries again; true when they changed (the host is told).
    bool refresh_menu() {
        std::vector<TrayMenuItem> items = menu_source_ ? menu_source_() : std::vector<TrayMenuItem>{};
        if (items == menu_ && revision_ > 0) return false;
        menu_ = std::move(items);
        ++revision_;
        if (bus_)
            call(gtk().g_dbus_connection_emit_signal, bus_, nullptr, kMenuPath, "com.canonical.dbusmenu",
                 "LayoutUpdated", call(gtk().g_variant_new, "(ui)", revision_, 0), nullptr);
        return true;
    }

    GVariant* entry_properties(int id) {
        auto& g = gtk();
        GVariantBuilder* b = g.g_variant_builder_new(vtype("a{sv}"));
        auto add = [&](char const* key, GVariant* value) {
            g.g_variant_builder_add_value(b, g.g_variant_new("{sv}", key, value));
        };
        if (id == 0) {
            add("children-display", g.g_variant_new_string("submenu"));
        } else if (auto const* e = entry(id)) {
            if (e->separator) {
                add("type", g.g_variant_new_string("separator"));
            } else {
                // Underscores mark access keys in menu labels.
                std::string label;
                for (char c : e->text) {
                    label += c;
                    if (c == '_') label += '_';
                }
                add("label", g.g_variant_new_string(label.c_str()));
                add("enabled", g.g_variant_new_boolean(!e->grayed));
            }
            add("visible", g.g_variant_new_boolean(TRUE));
        }
        GVariant* v = g.g_variant_builder_end(b);
        g.g_variant_builder_unref(b);
        return v;
    }

    TrayMenuItem const* entry(int id) const {
        for (std::size_t i = 0; i < menu_.size(); ++i)
            if (menu_id(menu_, i) == id) return &menu_[i];
        return nullptr;
    }

    GVariant* layout(int id, int depth) {
        auto& g = gtk();
        GVariantBuilder* children = g.g_variant_builder_new(vtype("av"));
        if (id == 0 && depth != 0) {
            for (std::size_t i = 0; i < menu_.size(); ++i) {
                int const child = menu_id(menu_, i);
                GVariant* empty = g.g_variant_new_array(vtype("v"), nullptr, 0);
                g.g_variant_builder_add_value(children, g.g_variant_new_variant(g.g_variant_new(
                                                            "(i@a{sv}@av)", child, entry_properties(child), empty)));
            }
        }
        GVariant* kids = g.g_variant_builder_end(children);
        g.g_variant_builder_unref(children);
        return g.g_variant_new("(i@a{sv}@av)", id, entry_properties(id), kids);
    }

    void clicked(int id) {
        TrayMenuItem const* e = entry(id);
        if (!e || e->separator || e->grayed || e->id <= 0) return;
        auto fn = menu_chosen_;
        if (fn) fn(e->id);
    }

    void menu_call(std::string_view method, GVariant* params, GDBusMethodInvocation* inv) {
        auto& g = gtk();
        if (method == "GetLayout") {
            gint32 parent = 0, depth = -1;
            GVariant* p0 = g.g_variant_get_child_value(params, 0);
            GVariant* p1 = g.g_variant_get_child_value(params, 1);
            parent = g.g_variant_get_int32(p0);
            depth = g.g_variant_get_int32(p1);
            g.g_variant_unref(p0);
            g.g_variant_unref(p1);
            if (revision_ == 0) refresh_menu();
            if (parent != 0 && !entry(parent)) {
                g.g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.NoSuchItem",
                                                             "no such menu entry");
                return;
            }
            g.g_dbus_method_invocation_return_value(
                inv, g.g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth)));
        } else if (method == "GetGroupProperties") {
            if (revision_ == 0) refresh_menu();
            GVariant* ids = g.g_variant_get_child_value(params, 0);
            GVariantBuilder* b = g.g_variant_builder_new(vtype("a(ia{sv})"));
            for (gsize i = 0; i < g.g_variant_n_children(ids); ++i) {
                GVariant* idv = g.g_variant_get_child_value(ids, i);
                int const id = g.g_variant_get_int32(idv);
                g.g_variant_unref(idv);
                if (id == 0 || entry(id))
                    g.g_variant_builder_add_value(b, g.g_variant_new("(i@a{sv})", id, entry_properties(id)));
            }
            g.g_variant_unref(ids);
            GVariant* out = g.g_variant_builder_end(b);
            g.g_variant_builder_unref(b);
            g.g_dbus_method_invocation_return_value(inv, g.g_variant_new("(@a(ia{sv}))", out));
        } else if (method == "GetProperty") {
            gint32 id = 0;
            char const* name = nullptr;
            g.g_variant_get(params, "(i&s)", &id, &name);
            GVariant* props = entry_properties(id);
            GVariant* value = g.g_variant_lookup_value(props, name, nullptr);
            g.g_variant_unref(props);
            if (!value) {
                g.g_dbus_method_invocation_return_dbus_error(inv, "com.canonical.dbusmenu.Error.NoSuchProperty",
                                                             "no such property");
                return;
            }
            g.g_dbus_method_invocation_return_value(inv, g.g_variant_new("(@v)", g.g_variant_new_variant(value)));
            g.g_variant_unref(value);
        } else if (method == "Event") {
            gint32 id = 0;
            char const* event = nullptr;
            GVariant* data = nullptr;
            guint32 stamp = 0;
            g.g_variant_get(params, "(i&svu)", &id, &event, &data, &stamp);
            bool const click = event && std::string_view(event) == "clicked";
            if (data) g.g_variant_unref(data);
            g.g_dbus_method_invocation_return_value(inv, nullptr);
            if (click) clicked(id);
        } else if (method == "EventGroup") {
            GVariant* events = g.g_variant_get_child_value(params, 0);
            std::vector<int> clicks;
            for (gsize i = 0; i < g.g_variant_n_children(events); ++i) {
                gint32 id = 0;
                char const* event = nullptr;
                GVariant* data = nullptr;
                guint32 stamp = 0;
                GVariant* e = g.g_variant_get_child_value(events, i);
                g.g_variant_get(e, "(i&svu)", &id, &event, &data, &stamp);
                if (event && std::string_view(event) == "clicked") clicks.push_back(id);
                if (data) g.g_variant_unref(data);
                g.g_variant_unref(e);
            }
            g.g_variant_unref(events);
            g.g_dbus_method_invocation_return_value(
                inv, g.g_variant_new("(@ai)", g.g_variant_new_array(vtype("i"), nullptr, 0)));
            // One choice per menu: the handler may take the tray down.
            if (!clicks.empty()) clicked(clicks.front());
        } else if (method == "AboutToShow") {
            bool const changed = refresh_menu();
            g.g_dbus_method_invocation_return_value(inv, g.g_variant_new("(b)", changed ? TRUE : FALSE));
        } else if (method == "AboutToShowGroup") {
            GVariant* root = nullptr;
            if (refresh_menu()) root = g.g_variant_new_int32(0);
            GVariant* updates = g.g_variant_new_array(vtype("i"), root ? &root : nullptr, root ? 1 : 0);
            g.g_dbus_method_invocation_return_value(
                inv, g.g_variant_new("(@ai@ai)", updates, g.g_variant_new_array(vtype("i"), nullptr, 0)));
        } else {
            g.g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod",
                                                         "unknown method");
        }
    }

    GVariant* menu_property(std::string_view name) {
        auto& g = gtk();
        if (name == "Version") return g.g_variant_new_uint32(3);
        if (name == "TextDirection") return g.g_variant_new_string("ltr");
        if (name == "Status") return g.g_variant_new_string("normal");
        if (name == "IconThemePath") return g.g_variant_new_array(vtype("s"), nullptr, 0);
        return nullptr;
    }

    static void on_call(GDBusConnection*, gchar const*, gchar const* path, gchar const*, gchar const* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
        auto* me = static_cast<StatusNotifierIcon*>(self);
        if (std::string_view(path) == kItemPath) {
            me->item_call(method, params, inv);
        } else {
            me->menu_call(method, params, inv);
        }
    }

    static GVariant* on_get(GDBusConnection*, gchar const*, gchar const* path, gchar const*, gchar const* name,
                            GError** error, gpointer self) {
        auto* me = static_cast<StatusNotifierIcon*>(self);
        GVariant* v = std::string_view(path) == kItemPath ? me->item_property(name) : me->menu_property(name);
        if (!v)
            call(gtk().g_set_error_literal, error, call(gtk().g_dbus_error_quark), G_DBUS_ERROR_UNKNOWN_PROPERTY,
                 "unknown property");
        return v;
    }

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint item_reg_ = 0;
    guint menu_reg_ = 0;
    guint watch_ = 0;
    std::string name_;
    std::string watcher_owner_;
    std::string tooltip_;
    std::function<void(TrayMouseEvent const&)> on_mouse_;
    std::function<std::vector<TrayMenuItem>()> menu_source_;
    std::function<void(int)> menu_chosen_;
    std::vector<TrayMenuItem> menu_;
    guint32 revision_ = 0;
    PopupMenu popup_;
};

// Picks the tray at add(): the status-notifier tray, else the X tray, else
// none.
class LinuxTrayIcon final : public TrayIcon {
public:
    bool add(std::string const& tooltip, std::function<void(TrayMouseEvent const&)> on_mouse) override {
        if (impl_) return true;
        auto sni = std::make_unique<StatusNotifierIcon>();
        sni->set_menu_source(menu_source_, menu_chosen_);
        if (sni->add(tooltip, on_mouse)) {
            impl_ = std::move(sni);
            return true;
        }
        if (!x_system_tray_runs()) return false;
        auto legacy = std::make_unique<GtkTrayIcon>();
        if (!legacy->add(tooltip, std::move(on_mouse))) return false;
        impl_ = std::move(legacy);
        return true;
    }
    bool set_tooltip(std::string const& tooltip) override { return impl_ && impl_->set_tooltip(tooltip); }
    bool notify(std::string const& title, std::string const& text, int timeout_ms) override {
        return impl_ && impl_->notify(title, text, timeout_ms);
    }
    void remove() override {
        if (impl_) impl_->remove();
        impl_.reset();
    }
    std::optional<Rect> icon_rect() override { return impl_ ? impl_->icon_rect() : std::nullopt; }
    void show_menu(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) override {
        if (impl_) {
            impl_->show_menu(items, std::move(done));
        } else if (done) {
            done(0);
        }
    }
    TrayHost host() const override { return impl_ ? impl_->host() : TrayHost::None; }
    void set_menu_source(const std::function<std::vector<TrayMenuItem>()>& items,
                         const std::function<void(int)>& chosen) override {
        menu_source_ = items;
        menu_chosen_ = chosen;
    }
    void menu_changed() override {
        if (impl_) impl_->menu_changed();
    }

private:
    std::unique_ptr<TrayIcon> impl_;
    std::function<std::vector<TrayMenuItem>()> menu_source_;
    std::function<void(int)> menu_chosen_;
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
    return std::make_unique<LinuxTrayIcon>();
}

void set_tray_icon_factory(std::function<std::unique_ptr<TrayIcon>()> factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory_slot() = std::move(factory);
}

}  // namespace yonu::platform

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace yonu::platform {
namespace {

// An X system tray runs when a client owns the screen's tray selection.
bool x_system_tray_runs() {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    std::string const selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    bool const runs = XGetSelectionOwner(dpy, XInternAtom(dpy, selection.c_str(), False)) != 0;
    XCloseDisplay(dpy);
    return runs;
}

}  // namespace
}  // namespace yonu::platform
