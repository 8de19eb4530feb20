#include "desktop/browser/champ_select_window.h"

#include <algorithm>
#include <vector>

#include "desktop/util/process.h"

namespace yonu::champ_select_window {

namespace {

// Owned; a plain pointer so that nothing runs at static destruction (the
// shell destroys the window before exit).
AuxWindow* g_window = nullptr;
std::function<void(std::string const&, std::string const&)> g_ipc_forward;

}  // namespace

namespace detail {

NativeWindow client_window(std::vector<std::uint32_t> const& pids) {
    if (pids.empty()) return 0;
    auto display = platform::current_display();
    auto windows = platform::layered_windows();
    for (NativeWindow w : display->top_level_windows()) {
        std::uint32_t const pid = windows->window_process_id(w);
        if (!pid || std::find(pids.begin(), pids.end(), pid) == pids.end()) continue;
        if (!display->is_visible(w)) continue;
        if (display->show_state(w) == platform::ShowState::Minimized) continue;
        if (display->window_title(w).empty()) continue;
        return w;
    }
    return 0;
}

MonitorHandle client_window_monitor(std::vector<std::uint32_t> const& pids) {
    NativeWindow const w = client_window(pids);
    return w ? platform::current_display()->monitor_from_window(w) : 0;
}

NativeWindow lol_client_window() {
    std::vector<std::uint32_t> pids;
    for (auto const& p : find_own_processes_by_name(L"LeagueClientUx.exe")) pids.push_back(p.pid);
    return client_window(pids);
}

MonitorHandle lol_client_monitor() {
    NativeWindow const w = lol_client_window();
    return w ? platform::current_display()->monitor_from_window(w) : 0;
}

}  // namespace detail

AuxWindow::Config config() {
    AuxWindow::Config c;
    c.class_name = L"YonuChampSelectAuxWindow";
    c.title = L"Yonu \u00B7 Champ Select";
    c.caption_height = 0;
    c.docked = true;
    c.dock_width = 480;
    c.monitor_provider = [] { return detail::lol_client_monitor(); };
    c.follow_window = [] { return detail::lol_client_window(); };
    return c;
}

void set_config_manager(ConfigManager*) {}

void set_ipc_forward(std::function<void(std::string const&, std::string const&)> forward) {
    g_ipc_forward = std::move(forward);
    if (g_window) g_window->set_ipc_forward(g_ipc_forward);
}

bool show(platform::ModuleInstance instance, std::string const& url) {
    if (!g_window) {
        g_window = new AuxWindow();
        if (g_ipc_forward) g_window->set_ipc_forward(g_ipc_forward);
    }
    return g_window->show(instance, config(), url);
}

void hide() {
    if (g_window) g_window->hide();
}

void destroy() {
    if (!g_window) return;
    g_window->close();
    delete g_window;
    g_window = nullptr;
}

bool is_visible() { return g_window && g_window->is_visible(); }

void send_to_renderer(std::string const& event, std::string const& payload) {
    if (g_window) g_window->send_to_renderer(event, payload);
}

AuxWindow* window() { return g_window; }

}  // namespace yonu::champ_select_window
