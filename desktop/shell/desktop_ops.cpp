#include "desktop/shell/desktop_ops.h"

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

void BrowserDesktopOps::open_in_file_manager(std::string const& folder) {
    platform::SpawnOptions options;
    options.argv = {"xdg-open", folder};
    options.search_path = true;
    std::string error;
    if (platform::spawn_detached(options, &error) < 0) dbg_log(("[Yonu] xdg-open falhou: " + error).c_str());
}

std::vector<platform::CaptureSource> BrowserDesktopOps::capture_sources() { return platform::list_capture_sources(); }

}  // namespace yonu
