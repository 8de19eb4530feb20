#pragma once
// The program's icon in the notification area: tooltip, context menu
// (commands 1001-1009 to the shell), clicks (to the shell, which toggles the
// tray panel with them), the icon's screen rectangle (for the panel's
// placement) and a balloon.
//
// The shell creates exactly one SystemTray on the UI thread at start-up and
// destroys it at exit; every call and notification runs on the UI thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/layered_window.h"
#include "platform/tray_icon.h"

namespace yonu {

enum class TrayMenuId : int {
    Open = 1001,    // open the main window
    Status = 1002,  // status window
    Exit = 1003,
    CheckUpdates = 1004,
    RestartAndUpdate = 1005,
    UploadQueue = 1006,  // upload queue window
    Logs = 1007,         // collect the logs
    RestartAsAdmin = 1008,
    RestoreWindowSize = 1009,
};

enum class TrayClick : int { Left = 0, Right = 1 };

inline constexpr std::size_t kTrayTooltipMax = 127;
inline constexpr std::size_t kTrayBalloonTitleMax = 63;
inline constexpr std::size_t kTrayBalloonTextMax = 255;
inline constexpr int kTrayBalloonTimeoutMs = 3000;

namespace detail {
// The context menu for these marks, in order (version line id 0, greyed).
std::vector<platform::TrayMenuItem> tray_menu_items(std::wstring const& version_text, bool update_ready, bool checking,
                                                    bool show_restart_admin);
}  // namespace detail

class SystemTray {
public:
    SystemTray();
    ~SystemTray();
    SystemTray(SystemTray const&) = delete;
    SystemTray& operator=(SystemTray const&) = delete;

    // Adds the icon; false when it cannot be added, among others when the
    // desktop runs no tray at all (`host` then stays None: nothing shows the
    // icon, so the caller must keep its window reachable another way). The
    // menu function is kept even then.
    bool initialize(platform::ModuleInstance instance, std::function<void(TrayMenuId)> menu);
    // Removes the icon; safe to call twice.
    void shutdown();
    // At most 127 characters are kept.
    void set_tooltip(std::wstring const& text);
    void show_notification(std::wstring const& title, std::wstring const& text);
    // The icon's screen rectangle; false (rectangle untouched) when none is
    // given, the icon is not shown or its rectangle is unknown or empty.
    bool icon_rect(platform::Rect* out) const;
    void show_context_menu();
    // The menu's marks (version, update, checking, elevation) changed: a
    // tray that keeps the menu itself gets the new entries. Trays also read
    // them again just before they show the menu.
    void refresh_menu();
    // The icon's mouse notifications.
    static void wnd_proc(platform::TrayMouseEvent const& event);

    // Shown after "Yonu v" in the menu's first line when not empty.
    std::wstring version_text;
    std::unique_ptr<platform::TrayIcon> icon;
    bool added = false;
    // Where the icon went; None until initialize succeeds and after shutdown.
    // On the status-notifier tray the icon's place is never known, so
    // icon_rect() fails there.
    platform::TrayHost host = platform::TrayHost::None;
    std::function<void(TrayMenuId)> on_menu;
    // Clicks that do not open the context menu; empty by default. The
    // status-notifier tray reports its primary action as a left click and
    // shows the menu itself on a right click.
    std::function<void(TrayClick)> on_click;
    // The menu's entries; unset: the full menu built from the marks below.
    std::function<std::vector<platform::TrayMenuItem>()> menu_entries;
    // The menu offers "Reiniciar e atualizar".
    bool update_ready = false;
    // The menu offers "Reiniciar como administrador".
    bool show_restart_admin = false;
    // The shell's name for the same mark.
    bool& needs_elevation = show_restart_admin;
    // The check entry reads "Verificando..." and is greyed.
    bool checking = false;
    // The tooltip as last set (already cut).
    std::wstring tooltip;
    // Where the tray said its last action happened (the status-notifier
    // tray's click position, which stands in for the icon's unknown place);
    // unset when the last action came without one.
    std::optional<platform::Point> click_point;

    static SystemTray* instance_;

private:
    std::vector<platform::TrayMenuItem> menu_items() const;
};

}  // namespace yonu
