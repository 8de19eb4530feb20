#pragma once
// Every effect of a page command beyond the application state and the page
// events: toasts, the tray panel, the main window, the shell's own
// operations, folder pickers, the file manager and the capture devices.
// The dispatcher reaches them only through this interface, so tests record
// them and the program plugs in the real ones.
//
// UI thread, except the two pickers (perguntar_pasta_do_lol,
// escolher_pasta), which block and run on the dispatcher's workers.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/browser/tray.h"
#include "platform/audio_sources.h"
#include "platform/display.h"

namespace yonu {

enum class Toast { MatchFound, ClipReady, Tray, Challenge, ClipUploaded, UpdateAvailable, UploadQueue, Status };

class DesktopOps {
public:
    virtual ~DesktopOps() = default;

    // --- browser host: toasts, tray panel, compact window ---
    virtual void hide_toast(Toast toast) = 0;
    virtual void show_clip_ready_toast(std::string const& url) = 0;
    virtual void show_upload_queue(std::string const& url) = 0;
    virtual void show_champ_select_window(std::string const& url) = 0;
    virtual void hide_tray_panel() = 0;
    // The tray's flag: administrator rights are needed to read the League client.
    virtual bool tray_needs_elevation() = 0;

    // --- the shell: main window, account, update, tray menu, quitting ---
    // The main window, or 0 when it does not exist.
    virtual platform::WindowId main_window() = 0;
    virtual void show_host_window_front() = 0;
    virtual void hide_host_window_to_tray() = 0;
    virtual void show_cef_browser() = 0;
    virtual void reset_host_window_size() = 0;
    // "trayHint" with the tray-hint-seen setting (anunciar_dica_da_bandeja).
    virtual void anunciar_dica_da_bandeja() = 0;
    virtual void apply_auth_token(std::string const& token, char const* via) = 0;
    virtual void apply_update_now() = 0;
    // The version of the update ready to apply (g_update_pronta), else empty.
    virtual std::string update_pronta() = 0;
    virtual void on_tray_menu(TrayMenuId command) = 0;
    virtual void restart_as_admin() = 0;
    // Ends the main loop; the normal shutdown follows.
    virtual void quit_main_loop() = 0;
    // The remembered or detected League folder, empty when none.
    virtual std::wstring pasta_do_lol() = 0;
    // The same search as work for a worker thread: what it needs of the
    // settings is taken here, on the UI thread, and the returned work reads
    // the folders and the Wine prefix's files, which may be slow.
    virtual std::function<std::wstring()> busca_da_pasta_do_lol() {
        return [this] { return pasta_do_lol(); };
    }
    virtual void lembrar_pasta_do_lol(std::wstring const& folder) = 0;
    // Worker thread: asks the user for the League folder; empty on success.
    virtual std::string perguntar_pasta_do_lol(std::wstring& folder) = 0;
    // Worker thread: a folder picker; nullopt when nothing was chosen.
    virtual std::optional<std::string> escolher_pasta(std::string const& title, std::string const& start_dir) = 0;

    // --- the system ---
    // Opens the folder in the file manager (argument vector, detached).
    virtual void open_in_file_manager(std::string const& folder) = 0;
    // Shows the file selected in its folder where the file manager offers
    // that, else opens its folder. Returns at once.
    virtual void reveal_in_file_manager(std::string const& file) = 0;
    virtual std::vector<platform::CaptureSource> capture_sources() = 0;
};

// The browser host's and the system's operations; the shell's own are left
// to the shell, which derives from this.
class BrowserDesktopOps : public DesktopOps {
public:
    void hide_toast(Toast toast) override;
    void show_clip_ready_toast(std::string const& url) override;
    void show_upload_queue(std::string const& url) override;
    void show_champ_select_window(std::string const& url) override;
    void hide_tray_panel() override;
    bool tray_needs_elevation() override;
    void open_in_file_manager(std::string const& folder) override;
    void reveal_in_file_manager(std::string const& file) override;
    std::vector<platform::CaptureSource> capture_sources() override;
};

}  // namespace yonu
