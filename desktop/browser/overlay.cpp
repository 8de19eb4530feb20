#include "desktop/browser/overlay.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "desktop/util/debug_log.h"

namespace yonu {

namespace {

// Owned; a plain pointer so that nothing runs at static destruction, when
// the window system may already be gone (the shell hides it before exit).
LayeredCefWindow* g_overlay = nullptr;

void* as_ptr(NativeWindow w) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(w)); }

}  // namespace

namespace detail {

platform::MonitorId primary_monitor() {
    auto display = platform::current_display();
    for (auto const& m : display->monitors())
        if (m.primary) return m.id;
    return display->monitor_from_point(platform::Point{0, 0});
}

LayeredPlacement overlay_placement(std::string const& position, bool test_mode) {
    auto display = platform::current_display();
    platform::MonitorId monitor = 0;
    if (test_mode) {
        monitor = primary_monitor();
    } else if (NativeWindow lol = find_lol_hwnd()) {
        char buf[64];
        std::snprintf(buf, sizeof(buf), "[Overlay] LoL HWND=%p found", as_ptr(lol));
        dbg_log(buf);
        monitor = display->monitor_from_window(lol);
        if (!monitor) monitor = primary_monitor();
    } else {
        dbg_log("[Overlay] LoL HWND not found \xE2\x80\x94 using primary monitor");
        monitor = primary_monitor();
    }
    platform::Rect r;
    if (auto info = monitor ? display->monitor_info(monitor) : std::nullopt) {
        r = info->rect;
    } else {
        r = display->primary_screen_rect();
    }
    float const s = dpi_scale_for_monitor(monitor);
    std::int32_t const w = detail::layered_px(kOverlayWidthDip, s);
    std::int32_t const h = detail::layered_px(kOverlayHeightDip, s);
    LayeredPlacement p;
    p.scale = s;
    if (test_mode) {
        p.x = r.right - w - static_cast<std::int32_t>(std::lroundf(20 * s));
        p.y = r.top + static_cast<std::int32_t>(std::lroundf(100 * s));
    } else {
        p.x = position.find("right") != std::string::npos ? r.right - w : r.left;
        p.y = position.find("bottom") != std::string::npos ? r.bottom - h : r.top;
    }
    char buf[160];
    std::snprintf(buf, sizeof(buf), "[Overlay] monitor rect=%ld,%ld,%ld,%ld scale=%.2f -> pos=%d,%d",
                  static_cast<long>(r.left), static_cast<long>(r.top), static_cast<long>(r.right),
                  static_cast<long>(r.bottom), static_cast<double>(s), p.x, p.y);
    dbg_log(buf);
    return p;
}

}  // namespace detail

void overlay_show(platform::ModuleInstance instance, std::string const& url, std::string const& position) {
    dbg_log(("[Overlay] overlay_show called, url=" + url + " position=" + position).c_str());
    if (!g_overlay) g_overlay = new LayeredCefWindow();
    if (g_overlay->hwnd) {
        dbg_log("[Overlay] already visible \xE2\x80\x94 skip");
        return;
    }
    bool const test_mode = url.find("test=1") != std::string::npos;
    LayeredPlacement const p = detail::overlay_placement(position, test_mode);
    LayeredCefConfig cfg;
    cfg.class_name = L"YonuOverlay";
    cfg.url = url;
    cfg.width_dip = kOverlayWidthDip;
    cfg.height_dip = kOverlayHeightDip;
    cfg.x = p.x;
    cfg.y = p.y;
    cfg.scale = p.scale;
    cfg.interactive = test_mode;
    cfg.follow_game = !test_mode;
    cfg.fps = 30;
    cfg.on_display_change = [position, test_mode](LayeredCefWindow& w) {
        LayeredPlacement const again = detail::overlay_placement(position, test_mode);
        w.reposition(again.x, again.y, again.scale);
    };
    bool const ok = g_overlay->show(instance, cfg);
    char buf[128];
    std::snprintf(buf, sizeof(buf), "[Overlay] LayeredCefWindow::show returned %d, hwnd=%p", ok ? 1 : 0,
                  as_ptr(g_overlay->hwnd));
    dbg_log(buf);
}

void overlay_hide() {
    if (!g_overlay) return;
    g_overlay->hide();
    delete g_overlay;
    g_overlay = nullptr;
}

bool overlay_visible() { return g_overlay != nullptr && g_overlay->hwnd != 0; }

NativeWindow overlay_hwnd() { return g_overlay ? g_overlay->hwnd : 0; }

void overlay_send_to_renderer(std::string const& event, std::string const& payload) {
    if (g_overlay) g_overlay->send_to_renderer(event, payload);
}

}  // namespace yonu
