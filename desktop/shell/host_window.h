#pragma once
// The main window: a frameless top-level window (class "Yonu") that
// hosts the main browser showing the service's web application. Created
// with its browser on first use, navigated afterwards; sized for its
// monitor's scale, placement saved and restored as "main"; the page draws
// the title bar, the window's margin resizes it; closing hides it to the
// tray, or quits the program where no tray shows its icon.
//
// UI thread only; other threads post here (post_to_ui_thread).
#include <cstdint>
#include <functional>
#include <string>

#include "desktop/core/window_state.h"
#include "platform/display.h"
#include "platform/host_window.h"

namespace yonu {

extern platform::WindowId g_host_hwnd;
extern bool g_browser_creating;
extern std::string g_pending_url;
extern platform::Rect g_host_normal_rect;
extern bool g_host_was_zoomed;
extern bool g_host_show_maximized;
extern bool g_host_auto_fit;

// Where page commands from the main browser (and the layered and compact
// windows) go: the UI command dispatcher sets it at start-up.
extern std::function<void(std::string const& name, std::string const& payload)> g_page_command_forward;

void ensure_cef_browser(std::string const& url);
void show_cef_browser();
void navigate_cef(std::string const& url);
void show_host_window_front();
void reset_host_window_size();
void hide_host_window_to_tray();
void anunciar_dica_da_bandeja();
void persist_host_window_state(platform::WindowId window);
void host_fit_to_work_area(platform::WindowId window);
void host_wnd_proc(platform::WindowId window, platform::HostEvent const& event);
int host_hit_test(platform::WindowId window, platform::Point client);

// Shutdown: destroys the host window when it exists.
void destroy_host_window();

// Sizing rules, pure.
int nearest(double v);
// The default rectangle: min(1280 s, work) x min(800 s, work), centred.
platform::Rect default_host_rect(float scale, platform::Rect const& work);
// A saved placement restored on a monitor of scale `current`: rescaled when
// the scales differ by 2 % or more (true returned, `state` changed).
bool rescale_saved_placement(WindowState& state, float current);

}  // namespace yonu
