#include "desktop/shell/desktop_ops.h"

#include <gio/gio.h>

#include <filesystem>
#include <thread>

#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/toast.h"
#include "desktop/browser/tray_panel.h"
#include "desktop/shell/app_state.h"
#include "desktop/util/debug_log.h"
#include "platform/child_process.h"

namespace yonu {

void BrowserDesktopOps::hide_toast(Toast toast) {
    switch (toast) {
        case Toast::MatchFound:
            toast_match_found_hide();
            break;
        case Toast::ClipReady:
            toast_clip_ready_hide();
            break;
        case Toast::Tray:
            toast_tray_hide();
            break;
        case Toast::Challenge:
            toast_challenge_hide();
            break;
        case Toast::ClipUploaded:
            toast_clip_uploaded_hide();
            break;
        case Toast::UpdateAvailable:
            toast_update_available_hide();
            break;
        case Toast::UploadQueue:
            toast_upload_queue_hide();
            break;
        case Toast::Status:
            toast_status_hide();
            break;
    }
}

void BrowserDesktopOps::show_clip_ready_toast(std::string const& url) { toast_clip_ready_show(g_app.instance, url); }

void BrowserDesktopOps::show_upload_queue(std::string const& url) { toast_upload_queue_show(g_app.instance, url); }

void BrowserDesktopOps::show_champ_select_window(std::string const& url) {
    champ_select_window::show(g_app.instance, url);
}

void BrowserDesktopOps::hide_tray_panel() { tray_panel_hide(); }

bool BrowserDesktopOps::tray_needs_elevation() { return g_app.tray && g_app.tray->needs_elevation; }

namespace {

void xdg_open(std::string const& folder) {
    platform::SpawnOptions options;
    options.argv = {"xdg-open", folder};
    options.search_path = true;
    std::string error;
    if (platform::spawn_detached(options, &error) < 0) dbg_log(("[Yonu] xdg-open falhou: " + error).c_str());
}

}  // namespace

void BrowserDesktopOps::open_in_file_manager(std::string const& folder) { xdg_open(folder); }

namespace {

// The desktop's file-manager interface; a desktop without one answers at once
// that the name has no owner.
constexpr int kShowItemsTimeoutMs = 3000;

bool show_items(std::string const& file) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return false;
    }
    // A connection of its own: the shared one would end the program if the
    // bus went away, and needs no main loop here.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address
                               ? g_dbus_connection_new_for_address_sync(
                                     address,
                                     static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                     nullptr, nullptr, &error)
                               : nullptr;
    g_free(address);
    if (!bus) {
        g_free(uri);
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        dbg_log((std::string("[Yonu] ShowItems falhou: ") + (error ? error->message : "")).c_str());
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace

void BrowserDesktopOps::reveal_in_file_manager(std::string const& file) {
    // The bus call may wait for a file manager to start: never on the UI thread.
    std::thread([file] {
        if (!show_items(file)) xdg_open(std::filesystem::path(file).parent_path().string());
    }).detach();
}

std::vector<platform::CaptureSource> BrowserDesktopOps::capture_sources() { return platform::list_capture_sources(); }

}  // namespace yonu
