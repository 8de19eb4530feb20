#include "desktop/shell/host_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/client.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/browser/toast.h"
#include "desktop/browser/tray.h"
#include "desktop/core/config_manager.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/ui_events.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/dpi.h"
#include "platform/app_identity.h"
#include "platform/browser/web_engine.h"
#include "platform/service_addresses.h"

namespace yonu {

namespace web = platform::web;
using platform::HostEvent;
using platform::HostMessage;
using platform::SizeKind;

platform::WindowId g_host_hwnd = 0;
bool g_browser_creating = false;
std::string g_pending_url;
platform::Rect g_host_normal_rect;
bool g_host_was_zoomed = false;
bool g_host_show_maximized = false;
bool g_host_auto_fit = false;
std::function<void(std::string const& name, std::string const& payload)> g_page_command_forward;

namespace {

constexpr std::uint32_t kHostBackground = 0x0A0F1A;  // RGB(10, 15, 26)

void log(std::string const& line) { dbg_log(line.c_str()); }

std::shared_ptr<platform::Display> display() { return platform::current_display(); }

bool host_exists() { return g_host_hwnd != 0 && platform::host_windows().exists(g_host_hwnd); }

bool is_maximized(platform::WindowId w) {
    auto s = display()->show_state(w);
    return s && *s == platform::ShowState::Maximized;
}
bool is_minimized(platform::WindowId w) {
    auto s = display()->show_state(w);
    return s && *s == platform::ShowState::Minimized;
}

// The browser's rectangle in the host's client area.
platform::Rect browser_rect(platform::WindowId w, bool whole) {
    auto client = display()->client_rect(w).value_or(platform::Rect{});
    if (whole) return client;
    int const b = nearest(6.0 * dpi_scale_for_window(w));
    if (client.width() > 2 * b && client.height() > 2 * b)
        return {client.left + b, client.top + b, client.right - b, client.bottom - b};
    return client;
}

void resize_browser_child(platform::WindowId w) {
    bool const whole = window_is_fullscreen(w) || is_maximized(w);
    platform::host_windows().set_child_area(w, browser_rect(w, whole));
}

void apply_min_size(platform::WindowId w) {
    float const s = dpi_scale_for_window(w);
    platform::Rect const work = work_area_for_monitor(display()->monitor_from_window(w));
    platform::host_windows().set_min_size(w, std::min(nearest(900.0 * s), std::max(work.width(), 1)),
                                          std::min(nearest(600.0 * s), std::max(work.height(), 1)));
}

void after_created() {
    g_browser_creating = false;
    if (!g_pending_url.empty() && g_app.client) {
        if (auto browser = g_app.client->GetBrowser())
            if (auto frame = browser->main_frame()) frame->load_url(g_pending_url);
        log("[Yonu] Pending navigation applied: " + g_pending_url);
        g_pending_url.clear();
    }
}

}  // namespace

int nearest(double v) { return static_cast<int>(std::lround(v)); }

platform::Rect default_host_rect(float scale, platform::Rect const& work) {
    int const w = std::min(nearest(1280.0 * scale), std::max(work.width(), 1));
    int const h = std::min(nearest(800.0 * scale), std::max(work.height(), 1));
    int const x = work.left + (work.width() - w) / 2;
    int const y = work.top + (work.height() - h) / 2;
    return {x, y, x + w, y + h};
}

bool rescale_saved_placement(WindowState& state, float current) {
    if (state.scale <= 0.0f || current <= 0.0f) return false;
    double const r = static_cast<double>(current) / static_cast<double>(state.scale);
    if (r > 0.98 && r < 1.02) return false;
    // Truncated after adding a half: the sizes are positive, so this is
    // rounding halves up.
    state.w = std::max(1, static_cast<int>(std::floor(state.w * r + 0.5)));
    state.h = std::max(1, static_cast<int>(std::floor(state.h * r + 0.5)));
    state.scale = current;
    return true;
}

void show_host_window_front() {
    if (!host_exists()) return;
    auto& hw = platform::host_windows();
    hw.show(g_host_hwnd, is_minimized(g_host_hwnd) ? platform::ShowCommand::Restore : platform::ShowCommand::Show);
    hw.bring_to_front(g_host_hwnd);
}

void ensure_cef_browser(std::string const& url) {
    if (g_browser_creating) {
        g_pending_url = url;
        show_host_window_front();
        return;
    }
    if (g_app.browser_alive) {
        if (g_app.client && g_app.client->GetBrowser()) {
            if (auto frame = g_app.client->GetBrowser()->main_frame()) frame->load_url(url);
            show_host_window_front();
            return;
        }
        g_app.browser_alive = false;
    }
    if (g_host_hwnd != 0) {
        platform::host_windows().destroy(g_host_hwnd);
        g_host_hwnd = 0;
    }

    auto d = display();
    platform::MonitorId const primary = d->monitor_from_point({0, 0});
    float const primary_scale = dpi_scale_for_monitor(primary);
    platform::Rect const primary_work = work_area_for_monitor(primary);
    platform::Rect rect = default_host_rect(primary_scale, primary_work);
    g_host_show_maximized = false;

    WindowState saved;
    if (g_app.config && g_app.config->window_state("main", saved) && saved.w >= 1 && saved.h >= 1 &&
        window_state_on_screen(saved)) {
        platform::MonitorId const m = d->monitor_from_point({saved.x + saved.w / 2, saved.y + saved.h / 2});
        float const current = dpi_scale_for_monitor(m);
        if (rescale_saved_placement(saved, current)) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "[Yonu] Janela salva noutra escala: reescalada pra %dx%d (scale=%.2f)",
                          saved.w, saved.h, static_cast<double>(saved.scale));
            log(buf);
        }
        platform::Rect const work = work_area_for_monitor(m);
        int const w = std::max(1, std::min(saved.w, std::max(work.width(), 1)));
        int const h = std::max(1, std::min(saved.h, std::max(work.height(), 1)));
        rect = {saved.x, saved.y, saved.x + w, saved.y + h};
        g_host_show_maximized = saved.maximized;
    }

    platform::HostWindowParams params;
    params.class_name = platform::kAppWindowClass;
    params.title = "Yonu";
    params.background_rgb = kHostBackground;
    params.rect = rect;
    params.proc = host_wnd_proc;
    params.hit_test = host_hit_test;
    platform::WindowId const w = platform::host_windows().create(params);
    if (w == 0) {
        g_host_hwnd = 0;
        log("[Yonu] ERRO: falha ao criar janela host!");
        return;
    }
    apply_min_size(w);
    fit_window_to_work_area(w);
    {
        char buf[160];
        std::snprintf(buf, sizeof buf, "[Yonu] Host window %dx%d @%d,%d (scale=%.2f work=%dx%d)", rect.width(),
                      rect.height(), rect.left, rect.top, static_cast<double>(primary_scale), primary_work.width(),
                      primary_work.height());
        log(buf);
    }
    g_host_hwnd = w;

    // The window is not shown yet: its client area is the size it was made.
    platform::Rect const client{0, 0, rect.width(), rect.height()};
    platform::Rect bounds = client;
    if (!g_host_show_maximized) {
        int const b = nearest(6.0 * dpi_scale_for_window(w));
        if (client.width() > 2 * b && client.height() > 2 * b) bounds = {b, b, client.right - b, client.bottom - b};
    }

    g_app.client = std::make_shared<YonuClient>([] {
        log("[Yonu] Browser CEF destruido.");
        g_app.browser_alive = false;
        g_pending_url.clear();
        g_browser_creating = false;
    });
    g_app.client->on_created = [] { after_created(); };
    // A window-manager close of the embedded view hides the window too.
    g_app.client->on_close_requested = [] {
        hide_host_window_to_tray();
        return true;
    };
    auto forward = [](std::string const& name, std::string const& payload) {
        if (g_page_command_forward) g_page_command_forward(name, payload);
    };
    g_app.client->ipc_forward = forward;
    set_layered_ipc_forward(forward);
    champ_select_window::set_ipc_forward(forward);
    champ_select_window::set_config_manager(g_app.config.get());

    g_browser_creating = true;
    g_pending_url.clear();
    platform::host_windows().set_child_area(w, bounds);
    web::WindowInfo info;
    info.parent_window = platform::host_windows().embed_parent(w);
    info.x = 0;
    info.y = 0;
    info.width = bounds.width();
    info.height = bounds.height();
    info.title = "Yonu";
    if (web::create_browser(info, g_app.client, url)) {
        g_app.browser_alive = true;
        platform::host_windows().show(
            w, g_host_show_maximized ? platform::ShowCommand::Maximize : platform::ShowCommand::Show);
        log("[Yonu] Browser window created (frameless): " + url);
    } else {
        log("[Yonu] ERRO: CefBrowserHost::CreateBrowser recusou!");
        g_browser_creating = false;
        g_app.client.reset();
        platform::host_windows().destroy(w);
        g_host_hwnd = 0;
    }
}

void show_cef_browser() {
    if (g_app.browser_alive && g_app.client) {
        show_host_window_front();
        return;
    }
    ensure_cef_browser(url_inicial());
}

void navigate_cef(std::string const& url) {
    if (g_browser_creating) {
        g_pending_url = url;
        return;
    }
    if (g_app.client && g_app.client->GetBrowser()) {
        if (auto frame = g_app.client->GetBrowser()->main_frame()) frame->load_url(url);
        return;
    }
    if (g_app.browser_alive) g_app.browser_alive = false;
    ensure_cef_browser(url);
}

void persist_host_window_state(platform::WindowId w) {
    if (!g_app.config || w == 0) return;
    float const scale = dpi_scale_for_window(w);
    platform::Rect rect = g_host_normal_rect;
    auto d = display();
    if (rect.empty()) {
        if (is_minimized(w) || is_maximized(w)) return;
        rect = d->window_rect(w).value_or(platform::Rect{});
    }
    bool maximized = is_maximized(w);
    if (is_minimized(w)) maximized = g_host_was_zoomed;
    if (rect.width() <= 0 || rect.height() <= 0) return;
    WindowState state;
    state.x = rect.left;
    state.y = rect.top;
    state.w = rect.width();
    state.h = rect.height();
    state.maximized = maximized;
    state.scale = scale;
    g_app.config->set_window_state("main", state);
}

void host_fit_to_work_area(platform::WindowId w) {
    if (window_is_fullscreen(w)) return;
    g_host_auto_fit = true;
    fit_window_to_work_area(w);
    g_host_auto_fit = false;
}

void reset_host_window_size() {
    if (!host_exists()) return;
    platform::WindowId const w = g_host_hwnd;
    auto d = display();
    if (is_maximized(w) || is_minimized(w)) platform::host_windows().show(w, platform::ShowCommand::Restore);
    platform::MonitorId const m = d->monitor_from_window(w);
    float const s = dpi_scale_for_monitor(m);
    platform::Rect const r = default_host_rect(s, work_area_for_monitor(m));
    d->set_window_pos(w, r);
    g_host_normal_rect = r;
    if (g_app.client)
        if (auto browser = g_app.client->GetBrowser())
            if (auto host = browser->host()) {
                host->set_zoom_level(0);
                host->notify_screen_info_changed();
            }
    persist_host_window_state(w);
    show_host_window_front();
    char buf[128];
    std::snprintf(buf, sizeof buf, "[Yonu] Janela restaurada pro padrao %dx%d (scale=%.2f)", r.width(), r.height(),
                  static_cast<double>(s));
    log(buf);
}

void anunciar_dica_da_bandeja() {
    if (g_app.client && g_app.config) send_tray_hint(g_app.config->trayHintSeen);
}

void hide_host_window_to_tray() {
    if (!host_exists()) return;
    persist_host_window_state(g_host_hwnd);
    // Without an icon in a tray the hidden window could not be reached
    // again, and nothing else would quit the program: closing the window
    // quits it, through the same shutdown as the tray menu's quit.
    if (!g_app.tray || !g_app.tray->added) {
        log("[Yonu] Sem bandeja: janela fechada, encerrando o programa.");
        g_app.quit_requested = true;
        return;
    }
    platform::host_windows().show(g_host_hwnd, platform::ShowCommand::Hide);
    log("[Yonu] Janela CEF fechada (minimizou pra tray).");
    if (g_app.config && !g_app.config->trayHintSeen) {
        toast_tray_show(g_app.instance, platform::web_origin() + "/toast/bandeja?source=desktop");
        g_app.config->set_tray_hint_seen(true);
        anunciar_dica_da_bandeja();
    }
}

int host_hit_test(platform::WindowId w, platform::Point client) {
    if (window_is_fullscreen(w)) return platform::kHitClient;
    auto origin = display()->window_rect(w).value_or(platform::Rect{});
    // frameless_hit_test takes a screen point; the client origin is the
    // window's (no frame).
    auto const code =
        frameless_hit_test(w, make_point_param(origin.left + client.x, origin.top + client.y), 10, 5, 16, 0);
    return static_cast<int>(code);
}

void host_wnd_proc(platform::WindowId w, HostEvent const& e) {
    static bool s_was_minimized = false;
    switch (e.message) {
        case HostMessage::Activate:
            break;
        case HostMessage::Move:
            if (!g_host_auto_fit && !window_is_fullscreen(w)) track_normal_rect(w, g_host_normal_rect);
            break;
        case HostMessage::Size: {
            bool zoomed = false;
            switch (e.size_kind) {
                case SizeKind::Minimized:
                    s_was_minimized = true;
                    break;
                case SizeKind::Restored:
                    if (s_was_minimized) {
                        s_was_minimized = false;
                        host_fit_to_work_area(w);
                    }
                    if (!g_host_auto_fit && !window_is_fullscreen(w)) track_normal_rect(w, g_host_normal_rect);
                    break;
                case SizeKind::Maximized:
                    zoomed = true;
                    break;
            }
            if (e.size_kind != SizeKind::Minimized && zoomed != g_host_was_zoomed) {
                g_host_was_zoomed = zoomed;
                persist_host_window_state(w);
            }
            resize_browser_child(w);
            break;
        }
        case HostMessage::ShowWindow:
            if (e.shown) host_fit_to_work_area(w);
            break;
        case HostMessage::ExitSizeMove:
            persist_host_window_state(w);
            break;
        case HostMessage::DisplayChange:
            if (!window_is_fullscreen(w)) {
                host_fit_to_work_area(w);
            } else {
                auto d = display();
                auto info = d->monitor_info(d->monitor_from_window(w));
                platform::Rect const r = info ? info->rect : d->primary_screen_rect();
                platform::PosFlags flags;
                flags.frame_changed = true;
                d->set_window_pos(w, r, flags);
            }
            break;
        case HostMessage::DpiChanged:
            apply_min_size(w);
            if (!e.suggested.empty() && !window_is_fullscreen(w) && !is_maximized(w)) {
                // The size that keeps the page's size, within the work area
                // of the monitor it lands on.
                auto d = display();
                platform::Rect const r =
                    fit_rect_to_work_area(e.suggested, work_area_for_monitor(d->monitor_from_rect(e.suggested)));
                d->set_window_pos(w, r);
                g_host_normal_rect = r;
                char buf[128];
                std::snprintf(buf, sizeof buf, "[Yonu] Escala mudou: janela %dx%d (scale=%.2f)", r.width(), r.height(),
                              static_cast<double>(dpi_scale_for_window(w)));
                log(buf);
            }
            if (g_app.client)
                if (auto browser = g_app.client->GetBrowser())
                    if (auto host = browser->host()) host->notify_screen_info_changed();
            resize_browser_child(w);
            break;
        case HostMessage::Close:
            hide_host_window_to_tray();
            break;
        case HostMessage::Destroy:
            detail::fullscreen_saved().erase(w);
            if (g_host_hwnd == w) g_host_hwnd = 0;
            g_app.browser_alive = false;
            break;
    }
}

void destroy_host_window() {
    if (g_host_hwnd == 0) return;
    platform::WindowId const w = g_host_hwnd;
    g_host_hwnd = 0;
    platform::host_windows().destroy(w);
}

}  // namespace yonu
