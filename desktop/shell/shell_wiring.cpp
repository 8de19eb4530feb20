#include "desktop/shell/shell_wiring.h"

#include <atomic>
#include <memory>
#include <thread>

#include "desktop/agent/agent_service.h"
#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/browser/tray_panel.h"
#include "desktop/input/key_overlay_render.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/auth.h"
#include "desktop/shell/coaching_outputs.h"
#include "desktop/shell/host_window.h"
#include "desktop/shell/league_folder.h"
#include "desktop/shell/tray_menu.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/shell/update_gate.h"
#include "desktop/util/strings.h"

namespace yonu {

platform::WindowId ShellDesktopOps::main_window() { return g_host_hwnd; }
void ShellDesktopOps::show_host_window_front() { yonu::show_host_window_front(); }
void ShellDesktopOps::hide_host_window_to_tray() { yonu::hide_host_window_to_tray(); }
void ShellDesktopOps::show_cef_browser() { yonu::show_cef_browser(); }
void ShellDesktopOps::reset_host_window_size() { yonu::reset_host_window_size(); }
void ShellDesktopOps::anunciar_dica_da_bandeja() { yonu::anunciar_dica_da_bandeja(); }
void ShellDesktopOps::apply_auth_token(std::string const& token, char const* via) {
    yonu::apply_auth_token(token, via);
}
void ShellDesktopOps::apply_update_now() { yonu::apply_update_now(); }
std::string ShellDesktopOps::update_pronta() { return g_update_pronta; }
void ShellDesktopOps::on_tray_menu(TrayMenuId command) { yonu::on_tray_menu(command); }
void ShellDesktopOps::restart_as_admin() { yonu::restart_as_admin(); }
// The main loop looks at the flag on every pass.
void ShellDesktopOps::quit_main_loop() { g_app.quit_requested = true; }
std::wstring ShellDesktopOps::pasta_do_lol() { return yonu::pasta_do_lol(); }
std::function<std::wstring()> ShellDesktopOps::busca_da_pasta_do_lol() { return yonu::busca_da_pasta_do_lol(); }
void ShellDesktopOps::lembrar_pasta_do_lol(std::wstring const& folder) { yonu::lembrar_pasta_do_lol(folder); }
std::string ShellDesktopOps::perguntar_pasta_do_lol(std::wstring& folder) {
    return yonu::perguntar_pasta_do_lol(folder);
}
std::optional<std::string> ShellDesktopOps::escolher_pasta(std::string const& title, std::string const& start_dir) {
    std::wstring chosen;
    if (!yonu::escolher_pasta(utf8_to_wide(title), utf8_to_wide(start_dir), chosen)) return std::nullopt;
    return wide_to_utf8(chosen);
}

namespace {

ShellDesktopOps g_shell_ops;
// Kept for the whole run: workers hold only their own copies, and the tray
// panel's state collection reads the installed context until shutdown.
std::unique_ptr<IpcContext> g_ipc_context;

std::atomic<bool> g_prerender_cancelled{false};

}  // namespace

IpcContext& wire_ui_commands(PageSink sink) {
    install_ipc_context(nullptr);
    g_ipc_context = std::make_unique<IpcContext>(IpcContext{
        .app = g_app,
        .sink = std::move(sink),
        .post = post_to_ui_thread,
        .ops = g_shell_ops,
        .workers = std::make_shared<DispatchWorkers>(),
        .clock = platform::real_clock(),
        .cutter = {},
        .coaching = &app_coaching_link(),
        .agent_snapshot = [] { return g_app.agent ? g_app.agent->snapshot() : nlohmann::json::object(); },
    });
    IpcContext& ctx = *g_ipc_context;
    install_ipc_context(&ctx);
    g_page_command_forward = make_ipc_forward(ctx);
    set_layered_ipc_forward(make_ipc_forward(ctx));
    champ_select_window::set_ipc_forward(make_ipc_forward(ctx));
    set_key_overlay_ui_poster(post_to_ui_thread);
    g_prerender_cancelled = false;
    return ctx;
}

bool unwire_ui_commands(std::chrono::milliseconds bound) {
    g_prerender_cancelled = true;
    g_page_command_forward = nullptr;
    set_layered_ipc_forward(nullptr);
    champ_select_window::set_ipc_forward(nullptr);
    if (!g_ipc_context) return true;
    g_ipc_context->workers->close();
    bool const idle = g_ipc_context->workers->wait(bound);
    install_ipc_context(nullptr);
    return idle;
}

void start_tray_panel_prerender(std::chrono::milliseconds delay) {
    std::thread([delay] {
        // Sleeps in short steps so that a shutdown within the delay ends the
        // wait rather than posting into a program that is going away.
        auto const until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
            if (g_prerender_cancelled) return;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
        }
        if (g_prerender_cancelled) return;
        post_to_ui_thread([] {
            if (g_app.quit_requested || g_prerender_cancelled || tray_panel_visible()) return;
            platform::Rect icon{};
            bool const has_icon = g_app.tray && g_app.tray->icon_rect(&icon);
            tray_panel_prewarm(g_app.instance, painel_url(estado_do_painel()), has_icon ? &icon : nullptr);
        });
    }).detach();
}

}  // namespace yonu
