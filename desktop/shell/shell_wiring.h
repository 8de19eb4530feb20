#pragma once
// The UI command dispatcher as the program runs it: the shell's own desktop
// operations, the one dispatcher context, the command forwards of every page
// that sends commands (main browser, layered windows, compact window), the
// tray icon's click and the tray panel's pre-render.
//
// UI thread, except the pre-render thread, which only sleeps and posts.
#include <chrono>

#include "desktop/shell/desktop_ops.h"
#include "desktop/shell/page_sink.h"
#include "desktop/shell/ui_commands.h"

namespace yonu {

// The operations only the shell has: the main window, the account, the
// update, the tray menu, quitting and the League folder.
class ShellDesktopOps : public BrowserDesktopOps {
public:
    platform::WindowId main_window() override;
    void show_host_window_front() override;
    void hide_host_window_to_tray() override;
    void show_cef_browser() override;
    void reset_host_window_size() override;
    void anunciar_dica_da_bandeja() override;
    void apply_auth_token(std::string const& token, char const* via) override;
    void apply_update_now() override;
    std::string update_pronta() override;
    void on_tray_menu(TrayMenuId command) override;
    void restart_as_admin() override;
    void quit_main_loop() override;
    std::wstring pasta_do_lol() override;
    std::function<std::wstring()> busca_da_pasta_do_lol() override;
    void lembrar_pasta_do_lol(std::wstring const& folder) override;
    std::string perguntar_pasta_do_lol(std::wstring& folder) override;
    std::optional<std::string> escolher_pasta(std::string const& title, std::string const& start_dir) override;
};

// Creates the shell's dispatcher context on `sink` (the browser host's pages
// in the program), installs it and points every page's command forward and
// the key overlay's UI poster at the shell. Replaces an earlier one.
IpcContext& wire_ui_commands(PageSink sink);
// Shutdown, before the services go: closes the dispatcher's workers (late
// results are dropped), waits for those in flight up to `bound` and takes the
// forwards down. True when none still runs.
bool unwire_ui_commands(std::chrono::milliseconds bound);

// Creates the tray panel hidden after `delay`, so that the first click opens
// it at once; skipped when the program is quitting or the panel already shows.
void start_tray_panel_prerender(std::chrono::milliseconds delay = std::chrono::seconds(25));

}  // namespace yonu
