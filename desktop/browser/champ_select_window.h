#pragma once
// The compact champ-select window: the program's one auxiliary window, a
// 480-DIP strip docked on the right edge of the monitor that shows the
// League client (the primary monitor when the client has no window). The
// shell opens it when champ select starts, hides it when it ends and
// destroys it at exit; page commands go to the forward function.
//
// UI thread only.
#include <functional>
#include <string>
#include <vector>

#include "desktop/browser/aux_window.h"

namespace yonu {

class ConfigManager;

namespace champ_select_window {

// Accepts the configuration store and keeps nothing.
void set_config_manager(ConfigManager* config);
void set_ipc_forward(std::function<void(std::string const&, std::string const&)> forward);
bool show(platform::ModuleInstance instance, std::string const& url);
void hide();
void destroy();
bool is_visible();
void send_to_renderer(std::string const& event, std::string const& payload);
// The window object, or null.
AuxWindow* window();
// The configuration the compact window is shown with.
AuxWindow::Config config();

namespace detail {
// The first visible, non-minimized, titled top-level window of one of these
// processes; 0 when none.
NativeWindow client_window(std::vector<std::uint32_t> const& pids);
// The League client's window as above, for "LeagueClientUx.exe" processes;
// the docked strip follows its moves.
NativeWindow lol_client_window();
// The monitor of the first visible, non-minimized, titled top-level window
// of one of these processes; 0 when none.
MonitorHandle client_window_monitor(std::vector<std::uint32_t> const& pids);
// The monitor of the League client's window: the first visible,
// non-minimized top-level window with a title that belongs to a
// "LeagueClientUx.exe" process; 0 when there is none.
MonitorHandle lol_client_monitor();
}  // namespace detail

}  // namespace champ_select_window
}  // namespace yonu
