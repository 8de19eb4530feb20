#pragma once
// The in-game overlay: one layered off-screen window (300 x 380 DIP) on the
// game's monitor, in the corner the position word names, shown only while
// the game has the focus; in test mode (a URL with "test=1") interactive,
// on the primary monitor and independent of the game.
//
// UI thread only; other threads post to it first.
#include <string>

#include "desktop/browser/layered_cef.h"

namespace yonu {

// Where a layered window goes: screen pixels and the DPI scale used.
struct LayeredPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float scale = 1.0f;
    bool at_top = false;  // tray panel: the taskbar is at the top of the screen
};

inline constexpr std::int32_t kOverlayWidthDip = 300;
inline constexpr std::int32_t kOverlayHeightDip = 380;

namespace detail {
// The primary monitor of the current desktop (0 when there is none).
platform::MonitorId primary_monitor();
// The overlay's place for the position word ("top-right", "bottom-left",
// ...; substring tests) on the game's monitor, or in test mode on the
// primary one. Logs the monitor and the result.
LayeredPlacement overlay_placement(std::string const& position, bool test_mode);
}  // namespace detail

void overlay_show(platform::ModuleInstance instance, std::string const& url, std::string const& position);
void overlay_hide();
bool overlay_visible();
NativeWindow overlay_hwnd();
void overlay_send_to_renderer(std::string const& event, std::string const& payload);

}  // namespace yonu
