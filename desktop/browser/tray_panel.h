#pragma once
// The tray panel: a layered off-screen window (364 x 620 DIP) that opens at
// the tray icon and closes on a click outside it, on Escape, or by toggle.
// It is hidden rather than destroyed, so reopening is quick; it can be
// created hidden in advance (prewarm) so the first open finds its page
// loaded.
//
// Closing on an outside click or Escape uses global input watches installed
// while the panel is open; they only post the close to the UI thread.
//
// UI thread only; other threads post to it first.
#include <chrono>
#include <string>

#include "desktop/browser/layered_cef.h"
#include "desktop/browser/overlay.h"

namespace yonu {

inline constexpr std::int32_t kTrayPanelWidthDip = 364;
inline constexpr std::int32_t kTrayPanelHeightDip = 620;
// A toggle this soon after a close does nothing (the click on the tray
// icon that closed the panel through the watch must not reopen it).
inline constexpr std::chrono::milliseconds kTrayPanelReopenGuard{350};

namespace detail {
// The panel's place at the icon rectangle; without one, next to the point
// the tray gave with the click, on that point's side of its monitor's work
// area; with neither, the bottom-right corner of the primary work area.
LayeredPlacement tray_panel_placement(platform::Rect const* icon, platform::Point const* click = nullptr);
// The "painelAberto" payload: the state object (an empty one when the text
// is empty, not JSON or not an object) with "lado" set.
std::string tray_panel_open_payload(std::string const& state, bool at_top);
}  // namespace detail

void tray_panel_toggle(platform::ModuleInstance instance, std::string const& url, std::string const& state,
                       platform::Rect const* icon, platform::Point const* click = nullptr);
void tray_panel_prewarm(platform::ModuleInstance instance, std::string const& url, platform::Rect const* icon);
void tray_panel_show(platform::ModuleInstance instance, std::string const& url, std::string const& state,
                     platform::Rect const* icon, platform::Point const* click = nullptr);
void tray_panel_hide();
void tray_panel_destroy();
bool tray_panel_visible();
void tray_panel_send(std::string const& event, std::string const& payload);
// The panel's window object, or null (for the shell's own checks and tests).
LayeredCefWindow* tray_panel_window();

}  // namespace yonu
