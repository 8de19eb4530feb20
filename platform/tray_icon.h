#pragma once
// The program's icon in the desktop's notification area (system tray): a
// tooltip, mouse notifications, a balloon, the icon's screen rectangle and a
// pop-up menu at the pointer.
//
// The Linux implementation is a GtkStatusIcon (the XEmbed system-tray
// protocol): it appears when the desktop runs a tray and waits for one
// otherwise. GTK events arrive through the GLib main context, which the UI
// loop already pumps for the browser engine. Tests install a model with
// set_tray_icon_factory().
//
// UI thread only; the callbacks run on it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace yonu::platform {

enum class TrayMouse { LeftUp, LeftDoubleClick, RightUp };

struct TrayMouseEvent {
    TrayMouse kind = TrayMouse::LeftUp;
    bool shift = false;  // Shift held
};

struct TrayMenuItem {
    std::string text;  // UTF-8; unused for separators
    int id = 0;
    bool separator = false;
    bool grayed = false;
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    // Puts the icon in the tray; false when it cannot be added.
    virtual bool add(std::string const& tooltip, std::function<void(TrayMouseEvent const&)> on_mouse) = 0;
    virtual bool set_tooltip(std::string const& tooltip) = 0;
    // A short notice near the icon; false where the tray cannot show one.
    virtual bool notify(std::string const& title, std::string const& text, int timeout_ms) = 0;
    virtual void remove() = 0;
    // The icon's screen rectangle; nullopt when it is not shown or unknown.
    virtual std::optional<Rect> icon_rect() = 0;
    // Pops the menu up at the pointer; `done` receives the chosen id, or 0
    // when the menu closed without a choice.
    virtual void show_menu(std::vector<TrayMenuItem> const& items, std::function<void(int)> done) = 0;
};

// A new icon object (not yet added) of the process's tray.
std::unique_ptr<TrayIcon> make_tray_icon();
// Tests replace the maker; an empty function restores the real one.
void set_tray_icon_factory(std::function<std::unique_ptr<TrayIcon>()> factory);

}  // namespace yonu::platform
