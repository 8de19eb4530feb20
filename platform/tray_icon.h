#pragma once
// The program's icon in the desktop's notification area (system tray): a
// tooltip, mouse notifications, a balloon, the icon's screen rectangle and a
// pop-up menu at the pointer.
//
// The Linux implementation puts the icon on the status-notifier tray of
// current desktops (a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the D-Bus session bus) when a status-notifier host runs, else on the
// older X system tray (a GtkStatusIcon, the XEmbed protocol) when one runs,
// else nowhere: add() then fails. D-Bus calls and GTK events arrive through
// the GLib main context, which the UI loop already pumps for the browser
// engine. Tests install a model with set_tray_icon_factory().
//
// UI thread only; the callbacks run on it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"

namespace yonu::platform {

// A status-notifier host reports no button releases, only actions: its
// primary action (usually a left click) arrives as LeftUp, its secondary one
// (usually a middle click) as MiddleUp and a context-menu request made
// without a menu of the item's own as RightUp. It reports no double click
// and no Shift, and shows the item's menu itself on a right click.
enum class TrayMouse { LeftUp, LeftDoubleClick, RightUp, MiddleUp };

// The kind of tray the icon went to.
enum class TrayHost {
    None,            // no tray runs: the icon is not shown
    StatusNotifier,  // the D-Bus status-notifier tray; the icon's place is unknown
    Legacy,          // the X system tray, or a model of a notification area
};

struct TrayMouseEvent {
    TrayMouse kind = TrayMouse::LeftUp;
    bool shift = false;  // Shift held
    // The screen point the tray gave with the action (the status-notifier
    // tray's click position); unset where the tray tells none.
    std::optional<Point> at;
};

struct TrayMenuItem {
    std::string text;  // UTF-8; unused for separators
    int id = 0;
    bool separator = false;
    bool grayed = false;
    bool operator==(TrayMenuItem const&) const = default;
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

    // The tray that took the icon in add().
    virtual TrayHost host() const { return TrayHost::Legacy; }
    // A tray that shows a menu of its own (the status-notifier tray) reads
    // the entries from `items` when it is about to show them and reports a
    // chosen id to `chosen`. Given before add(); other trays ignore it.
    virtual void set_menu_source(const std::function<std::vector<TrayMenuItem>()>& /*items*/,
                                 const std::function<void(int)>& /*chosen*/) {}
    // The entries of the menu source may have changed: such a tray reads
    // them again and tells its host when they did.
    virtual void menu_changed() {}
};

// A new icon object (not yet added) of the process's tray.
std::unique_ptr<TrayIcon> make_tray_icon();
// Tests replace the maker; an empty function restores the real one.
void set_tray_icon_factory(std::function<std::unique_ptr<TrayIcon>()> factory);

}  // namespace yonu::platform
