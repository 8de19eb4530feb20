#pragma once
// Window and DPI helpers shared by every window of the desktop program:
// DPI awareness, DPI scale of a window or monitor, work areas, keeping a
// window inside its work area, the normal rectangle, hit-testing and child
// layout of frameless windows, fullscreen with the previous placement kept,
// and whether a saved placement still lies on a screen.
//
// They work on platform::current_display(). UI thread only (the fullscreen
// records are not locked). DPI functions a system lacks fall back step by
// step, finally to scale 1.0.
#include <cstdint>
#include <map>

#include "desktop/core/window_state.h"
#include "platform/display.h"

namespace yonu {

using NativeWindow = platform::WindowId;
using MonitorHandle = platform::MonitorId;
using Rect = platform::Rect;

// Hit-test answers of a frameless window (the values of the Windows codes).
enum class HitTest : int {
    Nowhere = 0,  // no such window
    Client = 1,
    Caption = 2,
    Left = 10,
    Right = 11,
    Top = 12,
    TopLeft = 13,
    TopRight = 14,
    Bottom = 15,
    BottomLeft = 16,
    BottomRight = 17,
};

namespace detail {
struct FullscreenSaved {
    Rect rect;
    bool maximized = false;
};
// Window -> placement before it went fullscreen. A window is fullscreen
// exactly while it has an entry.
std::map<NativeWindow, FullscreenSaved>& fullscreen_saved();
}  // namespace detail

// Switches the process to the best DPI awareness available; the text says
// which: "per-monitor-v2 (runtime)", "per-monitor-v2 (manifest)",
// "per-monitor (shcore)" or "system-dpi (legado)".
char const* enable_per_monitor_dpi();

// Effective DPI / 96 of the monitor; screen DPI / 96 as fallback; else 1.0.
float dpi_scale_for_monitor(MonitorHandle monitor);
// DPI / 96 of the window; its nearest monitor's as fallback; null window:
// the screen's DPI / 96, else 1.0.
float dpi_scale_for_window(NativeWindow window);

// The monitor's work rectangle; the system work area when the monitor is 0
// or unreadable; else 0, 0, screen width, screen height.
Rect work_area_for_monitor(MonitorHandle monitor);

// Moves and shrinks a normal window into its nearest monitor's work area;
// true when it moved or resized it.
bool fit_window_to_work_area(NativeWindow window);
// The rectangle moved and shrunk into `work` (unchanged when `work` is
// empty).
Rect fit_rect_to_work_area(Rect const& rect, Rect const& work);

// Copies the window's rectangle into `rect` when the window exists, is
// neither minimised nor maximised and its rectangle is readable and not
// empty; otherwise leaves `rect` unchanged.
void track_normal_rect(NativeWindow window, Rect& rect);

// Packs a screen point the way the hit-test message carries it: signed
// 16-bit x in the low word, y in the high word.
std::int64_t make_point_param(std::int32_t x, std::int32_t y);

// Hit-test of a frameless window at the packed screen point; widths in DIP.
HitTest frameless_hit_test(NativeWindow window, std::int64_t point_param, std::int32_t edge, std::int32_t top_edge,
                           std::int32_t corner, std::int32_t caption);

// The client rectangle inset by the scaled border (not when maximised or
// when the inset would leave nothing); null window: empty rectangle.
Rect frameless_child_rect(NativeWindow window, std::int32_t border);

bool window_is_fullscreen(NativeWindow window);
// Enters (on) or leaves fullscreen; true when something changed.
bool set_window_fullscreen(NativeWindow window, bool on);

// Whether the saved rectangle overlaps some monitor's work area by at least
// min(width, 160) x min(height, 80) pixels.
bool window_state_on_screen(WindowState const& state);
// The same test on a rectangle given as x, y, width, height.
bool placement_on_screen(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

}  // namespace yonu
