#include "desktop/browser/tray_panel.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "platform/json_text.h"
#include "platform/ui_timers.h"

namespace yonu {

namespace {

constexpr wchar_t const* kClasse = L"YonuTrayPanelWindow";

// Owned; a plain pointer so that nothing runs at static destruction (the
// shell destroys the panel before exit).
LayeredCefWindow* g_win = nullptr;
platform::HookId g_hook_mouse = 0;
platform::HookId g_hook_teclado = 0;
// When the panel last closed, on the UI timers' clock; none at start.
std::optional<platform::Clock::SteadyTime> g_fechou_em;

void remove_hooks() {
    auto sys = platform::layered_windows();
    if (g_hook_mouse) sys->remove_hook(g_hook_mouse);
    if (g_hook_teclado) sys->remove_hook(g_hook_teclado);
    g_hook_mouse = 0;
    g_hook_teclado = 0;
}

// The watches run inside the system's event dispatch; the close itself
// waits for the next turn of the UI loop, as a posted notice.
void post_close_notice() {
    platform::ui_timers().post([] { tray_panel_hide(); });
}

void install_hooks() {
    auto sys = platform::layered_windows();
    if (!g_hook_mouse) {
        g_hook_mouse = sys->add_button_hook([](platform::Point p) {
            if (g_win && g_win->hwnd) {
                auto r = platform::layered_windows()->window_rect(g_win->hwnd);
                if (r && p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom) return;
            }
            post_close_notice();
        });
    }
    if (!g_hook_teclado) g_hook_teclado = sys->add_escape_hook([] { post_close_notice(); });
}

}  // namespace

namespace detail {

LayeredPlacement tray_panel_placement(platform::Rect const* icon, platform::Point const* click) {
    auto display = platform::current_display();
    platform::MonitorId const monitor = icon    ? display->monitor_from_rect(*icon)
                                        : click ? display->monitor_from_point(*click)
                                                : primary_monitor();
    platform::Rect r;
    platform::Rect whole;
    if (auto info = monitor ? display->monitor_info(monitor) : std::nullopt) {
        r = info->work;
        whole = info->rect;
    } else if (auto work = display->system_work_area()) {
        r = *work;
        whole = r;
    } else {
        r = display->primary_screen_rect();
        whole = r;
    }
    float s = dpi_scale_for_monitor(monitor);
    // A panel larger than its monitor's work area is drawn smaller, whole:
    // at 2.0 on a 1080-pixel screen its last actions would fall below it.
    float const fit = std::min(static_cast<float>(r.height()) / static_cast<float>(kTrayPanelHeightDip),
                               static_cast<float>(r.width()) / static_cast<float>(kTrayPanelWidthDip));
    if (fit > 0.0f && fit < s) s = std::floor(fit * 100.0f) / 100.0f;
    std::int32_t const w = layered_px(kTrayPanelWidthDip, s);
    std::int32_t const h = layered_px(kTrayPanelHeightDip, s);
    LayeredPlacement p;
    p.scale = s;
    if (!icon && click) {
        // The panel grows from the click away from the nearer edges: a click
        // in the top half opens it below the point, in the left half to its
        // right. Kept inside the work area, clear of the panels.
        bool const left = 2 * static_cast<std::int64_t>(click->x) < static_cast<std::int64_t>(whole.left) + whole.right;
        p.at_top = 2 * static_cast<std::int64_t>(click->y) < static_cast<std::int64_t>(whole.top) + whole.bottom;
        std::int32_t const x = left ? click->x : click->x - w;
        std::int32_t const y = p.at_top ? click->y : click->y - h;
        p.x = std::max(std::min(x, r.right - w), r.left);
        p.y = std::max(std::min(y, r.bottom - h), r.top);
        return p;
    }
    if (!icon) {
        p.x = std::max(r.right - w, r.left);
        p.y = std::max(r.bottom - h, r.top);
        p.at_top = false;
        return p;
    }
    p.at_top = icon->bottom <= r.top + 2;
    std::int32_t x = 0;
    if (icon->right > r.left + 2 && icon->left < r.right - 2) {
        x = std::min(r.right - w, (icon->left + icon->right) / 2 - w / 2);
    } else if (icon->right <= r.left + 2 && icon->left < r.right - 2) {
        x = r.left;
    } else {
        x = r.right - w;
    }
    p.x = std::max(x, r.left);
    std::int32_t const candidate = p.at_top ? r.top : r.bottom - h;
    p.y = std::max(std::min(candidate, r.bottom - h), r.top);
    return p;
}

std::string tray_panel_open_payload(std::string const& state, bool at_top) {
    nlohmann::json payload;
    if (!state.empty()) payload = yonu::platform::parse_json_or_discarded(state);
    if (!payload.is_object()) payload = nlohmann::json::object();
    payload["lado"] = at_top ? "cima" : "baixo";
    return dump_json(payload);
}

}  // namespace detail

void tray_panel_show(platform::ModuleInstance instance, std::string const& url, std::string const& state,
                     platform::Rect const* icon, platform::Point const* click) {
    LayeredPlacement const p = detail::tray_panel_placement(icon, click);
    std::string const page = url + (p.at_top ? "&lado=cima" : "&lado=baixo");
    if (g_win && g_win->hwnd) {
        g_win->reexibir(p.x, p.y, p.scale);
        g_win->send_to_renderer("painelAberto", detail::tray_panel_open_payload(state, p.at_top));
        install_hooks();
        return;
    }
    // A panel whose window could not be created is created again here;
    // re-showing it would leave the tray without a panel for good.
    if (!g_win) g_win = new LayeredCefWindow();
    LayeredCefConfig cfg;
    cfg.class_name = kClasse;
    cfg.url = page;
    cfg.width_dip = kTrayPanelWidthDip;
    cfg.height_dip = kTrayPanelHeightDip;
    cfg.x = p.x;
    cfg.y = p.y;
    cfg.scale = p.scale;
    cfg.interactive = true;
    cfg.follow_game = false;
    cfg.fps = 30;
    cfg.on_display_change = [](LayeredCefWindow& w) {
        LayeredPlacement const again = detail::tray_panel_placement(nullptr);
        w.reposition(again.x, again.y, again.scale);
    };
    g_win->show(instance, cfg);
    install_hooks();
    dbg_log("[Yonu] painel da bandeja criado");
}

void tray_panel_hide() {
    remove_hooks();
    if (g_win) {
        g_win->esconder_sem_destruir();
        g_fechou_em = platform::ui_timers().clock().now();
    }
}

void tray_panel_toggle(platform::ModuleInstance instance, std::string const& url, std::string const& state,
                       platform::Rect const* icon, platform::Point const* click) {
    if (g_win && g_win->hwnd && !g_win->escondida()) {
        tray_panel_hide();
        return;
    }
    if (g_fechou_em && platform::ui_timers().clock().now() - *g_fechou_em < kTrayPanelReopenGuard) return;
    tray_panel_show(instance, url, state, icon, click);
}

void tray_panel_prewarm(platform::ModuleInstance instance, std::string const& url, platform::Rect const* icon) {
    if (g_win) return;
    tray_panel_show(instance, url, std::string(), icon);
    remove_hooks();
    g_win->esconder_sem_destruir();
    dbg_log("[Yonu] painel da bandeja pr\xC3\xA9-aquecido");
}

void tray_panel_destroy() {
    remove_hooks();
    if (g_win) {
        g_win->hide();
        delete g_win;
        g_win = nullptr;
    }
    g_fechou_em.reset();
}

bool tray_panel_visible() { return g_win && g_win->hwnd && platform::layered_windows()->is_visible(g_win->hwnd); }

void tray_panel_send(std::string const& event, std::string const& payload) {
    if (g_win) g_win->send_to_renderer(event, payload);
}

LayeredCefWindow* tray_panel_window() { return g_win; }

}  // namespace yonu
