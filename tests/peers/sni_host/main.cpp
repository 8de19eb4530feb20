// fake-sni-host: what a desktop panel does with status-notifier items, on the
// session bus of $DBUS_SESSION_BUS_ADDRESS. It owns the watcher name
// (org.kde.StatusNotifierWatcher), says a host is registered (unless started
// with "--no-host"), records the items that register, and on commands read
// from standard input reads an item's properties and its com.canonical.dbusmenu
// menu or acts on it the way a panel does on clicks. Every answer is one JSON
// object per line on standard output.
//
// Commands (one per line; they act on the last registered item):
//   read              -> {"event":"item","properties":{...},"tooltip":..,"menu":[...]}
//   activate | secondary | context  -> the item's Activate / SecondaryActivate /
//                        ContextMenu at (10, 20); {"event":"reply","method":..,"ok":..}
//   click ID          -> the menu's Event(ID, "clicked"); a reply line
// Exits when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using nlohmann::json;

constexpr char const* kWatcher = "org.kde.StatusNotifierWatcher";

char const* const kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Host {
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    bool host_registered = true;
    std::string item_name;  // bus name of the last item
    std::string item_path = "/StatusNotifierItem";
    std::string menu_path;
    json pending;  // the "item" answer being put together
};

Host g;

void emit(json const& j) { std::cout << j.dump() << std::endl; }

json to_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        json out = to_json(inner);
        g_variant_unref(inner);
        return out;
    }
    if (g_variant_is_container(v)) {
        json out = json::array();
        for (gsize i = 0; i < g_variant_n_children(v); ++i) {
            GVariant* c = g_variant_get_child_value(v, i);
            out.push_back(to_json(c));
            g_variant_unref(c);
        }
        return out;
    }
    gchar* text = g_variant_print(v, FALSE);
    json out = std::string(text);
    g_free(text);
    return out;
}

void fail(char const* what, GError* err) {
    emit({{"event", "error"}, {"what", what}, {"message", err ? err->message : ""}});
    if (err) g_error_free(err);
}

void on_layout(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!r) return fail("GetLayout", err);
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
    GVariant* kids = g_variant_get_child_value(root, 2);
    json menu = json::array();
    for (gsize i = 0; i < g_variant_n_children(kids); ++i) {
        GVariant* boxed = g_variant_get_child_value(kids, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
        json entry = {{"id", id}};
        GVariantIter it;
        g_variant_iter_init(&it, props);
        gchar const* key = nullptr;
        GVariant* value = nullptr;
        while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
            entry[key] = to_json(value);
            g_variant_unref(value);
        }
        menu.push_back(entry);
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(kids);
    g_variant_unref(root);
    g_variant_unref(r);
    g.pending["menu"] = menu;
    g.pending["revision"] = revision;
    emit(g.pending);
}

void on_about_to_show(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!r) return fail("AboutToShow", err);
    g_variant_unref(r);
    g_dbus_connection_call(g.bus, g.item_name.c_str(), g.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_layout, nullptr);
}

void on_get_all(GObject* src, GAsyncResult* res, gpointer) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    if (!r) return fail("GetAll", err);
    GVariant* dict = g_variant_get_child_value(r, 0);
    json props = json::object();
    GVariantIter it;
    g_variant_iter_init(&it, dict);
    gchar const* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        props[key] = to_json(value);
        g_variant_unref(value);
    }
    g_variant_unref(dict);
    g_variant_unref(r);
    g.pending = {{"event", "item"}, {"properties", props}};
    // The tooltip's title is its third member: (icon name, pixmaps, title, text).
    if (props.contains("ToolTip") && props["ToolTip"].is_array() && props["ToolTip"].size() == 4)
        g.pending["tooltip"] = props["ToolTip"][2];
    g.menu_path = props.value("Menu", "");
    if (g.menu_path.empty()) {
        emit(g.pending);
        return;
    }
    g_dbus_connection_call(g.bus, g.item_name.c_str(), g.menu_path.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                           g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_about_to_show,
                           nullptr);
}

void on_reply(GObject* src, GAsyncResult* res, gpointer method) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
    json line = {{"event", "reply"}, {"method", static_cast<char const*>(method)}, {"ok", r != nullptr}};
    if (err) {
        line["message"] = err->message;
        g_error_free(err);
    }
    if (r) g_variant_unref(r);
    emit(line);
}

void command(std::string const& line) {
    if (g.item_name.empty()) {
        emit({{"event", "error"}, {"what", "no item"}});
        return;
    }
    if (line == "read") {
        g_dbus_connection_call(g.bus, g.item_name.c_str(), g.item_path.c_str(), "org.freedesktop.DBus.Properties",
                               "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_get_all, nullptr);
    } else if (line == "activate" || line == "secondary" || line == "context") {
        static char const* const names[] = {"Activate", "SecondaryActivate", "ContextMenu"};
        char const* method = line == "activate" ? names[0] : line == "secondary" ? names[1] : names[2];
        g_dbus_connection_call(g.bus, g.item_name.c_str(), g.item_path.c_str(), "org.kde.StatusNotifierItem", method,
                               g_variant_new("(ii)", 10, 20), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_reply,
                               const_cast<char*>(method));
    } else if (line.rfind("click ", 0) == 0) {
        int const id = std::stoi(line.substr(6));
        g_dbus_connection_call(g.bus, g.item_name.c_str(), g.menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_reply, const_cast<char*>("Event"));
    } else {
        emit({{"event", "error"}, {"what", "unknown command"}, {"command", line}});
    }
}

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer) {
    gchar* text = nullptr;
    gsize len = 0;
    GIOStatus const s = g_io_channel_read_line(ch, &text, &len, nullptr, nullptr);
    if (s == G_IO_STATUS_EOF || s == G_IO_STATUS_ERROR) {
        g_main_loop_quit(g.loop);
        return G_SOURCE_REMOVE;
    }
    if (text) {
        std::string line(text, len);
        g_free(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) command(line);
    }
    return G_SOURCE_CONTINUE;
}

void on_call(GDBusConnection*, gchar const* sender, gchar const*, gchar const*, gchar const* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer) {
    std::string const m = method;
    if (m == "RegisterStatusNotifierItem") {
        gchar const* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        std::string s = service ? service : "";
        // An item may name its bus name or only its object path.
        if (!s.empty() && s[0] == '/') {
            g.item_name = sender;
            g.item_path = s;
        } else {
            g.item_name = s;
            g.item_path = "/StatusNotifierItem";
        }
        g_dbus_method_invocation_return_value(inv, nullptr);
        emit({{"event", "registered"}, {"service", s}, {"sender", sender}});
        return;
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* name, GError**, gpointer) {
    std::string const n = name;
    if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(g.host_registered);
    if (n == "ProtocolVersion") return g_variant_new_int32(0);
    char const* items[] = {g.item_name.c_str(), nullptr};
    return g_variant_new_strv(items, g.item_name.empty() ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--no-host") g.host_registered = false;
    GError* err = nullptr;
    g.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!g.bus) {
        fail("session bus", err);
        return 1;
    }
    g_dbus_connection_set_exit_on_close(g.bus, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static GDBusInterfaceVTable const vtable{on_call, on_get, nullptr, {}};
    g_dbus_connection_register_object(g.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(
        g.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcher, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        fail("RequestName", err);
        return 1;
    }
    g_variant_unref(r);
    g.loop = g_main_loop_new(nullptr, FALSE);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, nullptr);
    emit({{"event", "ready"}});
    g_main_loop_run(g.loop);
    g_io_channel_unref(in);
    g_dbus_node_info_unref(node);
    g_object_unref(g.bus);
    return 0;
}
