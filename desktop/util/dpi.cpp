#include "desktop/util/dpi.h"

#include <algorithm>
#include <cmath>

namespace yonu {
namespace {

using platform::PosFlags;
using platform::ShowState;

constexpr float kBaseDpi = 96.0f;

std::int32_t nearest(double v) { return static_cast<std::int32_t>(std::lround(v)); }

std::shared_ptr<platform::Display> display() { return platform::current_display(); }

float screen_scale(platform::Display& d) {
    unsigned dpi = d.screen_dpi();
    return dpi != 0 ? static_cast<float>(dpi) / kBaseDpi : 1.0f;
}

PosFlags quiet_move(bool frame_changed) {
    PosFlags f;
    f.no_zorder = true;
    f.no_activate = true;
    f.frame_changed = frame_changed;
    return f;
}

}  // namespace

namespace detail {
std::map<NativeWindow, FullscreenSaved>& fullscreen_saved() {
    static std::map<NativeWindow, FullscreenSaved> saved;
    return saved;
}
}  // namespace detail

char const* enable_per_monitor_dpi() {
    auto d = display();
    auto fns = d->dpi_functions();
    if (fns.set_awareness_context_v2) {
        switch (fns.set_awareness_context_v2()) {
            case platform::AwarenessResult::Ok:
                return "per-monitor-v2 (runtime)";
            case platform::AwarenessResult::AccessDenied:
                return "per-monitor-v2 (manifest)";
            case platform::AwarenessResult::Failed:
                break;
        }
    }
    if (fns.set_awareness_per_monitor && fns.set_awareness_per_monitor()) return "per-monitor (shcore)";
    d->set_process_dpi_aware();
    return "system-dpi (legado)";
}

float dpi_scale_for_monitor(MonitorHandle monitor) {
    auto d = display();
    if (monitor != 0) {
        auto fns = d->dpi_functions();
        if (fns.dpi_for_monitor) {
            unsigned x = 0, y = 0;
            if (fns.dpi_for_monitor(monitor, x, y) && x != 0) return static_cast<float>(x) / kBaseDpi;
        }
    }
    return screen_scale(*d);
}

float dpi_scale_for_window(NativeWindow window) {
    auto d = display();
    if (window == 0) return screen_scale(*d);
    auto fns = d->dpi_functions();
    if (fns.dpi_for_window) {
        unsigned dpi = fns.dpi_for_window(window);
        if (dpi != 0) return static_cast<float>(dpi) / kBaseDpi;
    }
    return dpi_scale_for_monitor(d->monitor_from_window(window));
}

Rect work_area_for_monitor(MonitorHandle monitor) {
    auto d = display();
    if (monitor != 0) {
        if (auto info = d->monitor_info(monitor)) return info->work;
    }
    if (auto work = d->system_work_area()) return *work;
    Rect screen = d->primary_screen_rect();
    return Rect{0, 0, screen.width(), screen.height()};
}

bool fit_window_to_work_area(NativeWindow window) {
    if (window == 0) return false;
    auto d = display();
    if (!d->is_window(window)) return false;
    auto state = d->show_state(window);
    if (!state || *state != ShowState::Normal) return false;
    auto rect = d->window_rect(window);
    if (!rect) return false;

    Rect work = work_area_for_monitor(d->monitor_from_window(window));
    if (work.width() <= 0 || work.height() <= 0) return false;
    Rect const fitted = fit_rect_to_work_area(*rect, work);
    if (fitted == *rect) return false;
    d->set_window_pos(window, fitted, quiet_move(false));
    return true;
}

Rect fit_rect_to_work_area(Rect const& rect, Rect const& work) {
    if (work.width() <= 0 || work.height() <= 0) return rect;
    std::int32_t const width = std::min(rect.width(), work.width());
    std::int32_t const height = std::min(rect.height(), work.height());
    std::int32_t x = rect.left;
    if (x + width > work.right) x = work.right - width;
    if (x < work.left) x = work.left;
    std::int32_t y = rect.top;
    if (y + height > work.bottom) y = work.bottom - height;
    if (y < work.top) y = work.top;
    return Rect{x, y, x + width, y + height};
}

void track_normal_rect(NativeWindow window, Rect& rect) {
    if (window == 0) return;
    auto d = display();
    if (!d->is_window(window)) return;
    auto state = d->show_state(window);
    if (!state || *state != ShowState::Normal) return;
    auto r = d->window_rect(window);
    if (!r || r->empty()) return;
    rect = *r;
}

std::int64_t make_point_param(std::int32_t x, std::int32_t y) {
    auto lo = static_cast<std::uint16_t>(static_cast<std::int16_t>(x));
    auto hi = static_cast<std::uint16_t>(static_cast<std::int16_t>(y));
    return static_cast<std::int64_t>((static_cast<std::uint32_t>(hi) << 16) | lo);
}

HitTest frameless_hit_test(NativeWindow window, std::int64_t point_param, std::int32_t edge, std::int32_t top_edge,
                           std::int32_t corner, std::int32_t caption) {
    auto d = display();
    platform::Point screen{static_cast<std::int16_t>(point_param & 0xFFFF),
                           static_cast<std::int16_t>((point_param >> 16) & 0xFFFF)};
    auto client = d->client_rect(window);
    auto p = d->screen_to_client(window, screen);
    if (!client || !p) return HitTest::Nowhere;
    std::int32_t const x = p->x, y = p->y;
    std::int32_t const W = client->width(), H = client->height();

    double s = dpi_scale_for_window(window);
    std::int32_t const e = nearest(edge * s);
    std::int32_t const t = nearest(top_edge * s);
    std::int32_t const k = nearest(corner * s);

    if ((y < t && x < k) || (x < e && y < k)) return HitTest::TopLeft;
    if ((y < t && x >= W - k) || (x >= W - e && y < k)) return HitTest::TopRight;
    if ((y >= H - e && x < k) || (x < e && y >= H - k)) return HitTest::BottomLeft;
    if ((y >= H - e && x >= W - k) || (x >= W - e && y >= H - k)) return HitTest::BottomRight;
    if (y < t) return HitTest::Top;
    if (y >= H - e) return HitTest::Bottom;
    if (x < e) return HitTest::Left;
    if (x >= W - e) return HitTest::Right;
    if (caption > 0 && y < nearest(caption * s)) return HitTest::Caption;
    return HitTest::Client;
}

Rect frameless_child_rect(NativeWindow window, std::int32_t border) {
    if (window == 0) return Rect{};
    auto d = display();
    auto client = d->client_rect(window);
    if (!client) return Rect{};
    Rect rc = *client;
    auto state = d->show_state(window);
    bool maximized = state && *state == ShowState::Maximized;
    if (border > 0 && !maximized) {
        std::int32_t b = nearest(border * static_cast<double>(dpi_scale_for_window(window)));
        if (b < rc.width() - b && b < rc.height() - b) return Rect{b, b, rc.width() - b, rc.height() - b};
    }
    return rc;
}

bool window_is_fullscreen(NativeWindow window) {
    if (window == 0) return false;
    return detail::fullscreen_saved().count(window) != 0;
}

bool set_window_fullscreen(NativeWindow window, bool on) {
    if (window == 0) return false;
    auto d = display();
    if (!d->is_window(window)) return false;
    auto& saved = detail::fullscreen_saved();
    auto it = saved.find(window);

    if (it != saved.end()) {
        if (on) return false;
        detail::FullscreenSaved record = it->second;
        saved.erase(it);
        d->set_window_pos(window, record.rect, quiet_move(true));
        if (record.maximized) d->show_window(window, platform::ShowCommand::Maximize);
        return true;
    }
    if (!on) return false;

    if (auto state = d->show_state(window); state && *state == ShowState::Minimized)
        d->show_window(window, platform::ShowCommand::Restore);
    auto state = d->show_state(window);
    bool maximized = state && *state == ShowState::Maximized;
    std::optional<Rect> normal = d->normal_rect(window);
    if (!normal) normal = d->window_rect(window);
    if (!normal) return false;
    if (maximized) d->show_window(window, platform::ShowCommand::Restore);
    saved[window] = detail::FullscreenSaved{*normal, maximized};

    Rect target;
    if (auto info = d->monitor_info(d->monitor_from_window(window)))
        target = info->rect;
    else
        target = d->primary_screen_rect();
    d->set_window_pos(window, target, quiet_move(true));
    return true;
}

bool placement_on_screen(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    // The placement comes from config.json, which may hold any 32-bit values:
    // the edges are worked out in 64 bits so that none of them can overflow.
    std::int64_t const left = x, top = y;
    std::int64_t const right = left + width, bottom = top + height;
    std::int64_t const need_w = std::min(width, 160);
    std::int64_t const need_h = std::min(height, 80);
    auto d = display();
    for (auto const& m : d->monitors()) {
        auto info = d->monitor_info(m.id);
        if (!info) continue;
        Rect const& work = info->work;
        std::int64_t const w = std::min<std::int64_t>(right, work.right) - std::max<std::int64_t>(left, work.left);
        std::int64_t const h = std::min<std::int64_t>(bottom, work.bottom) - std::max<std::int64_t>(top, work.top);
        // A rectangle that does not meet the work area is off it, whatever its size.
        if (w <= 0 || h <= 0) continue;
        if (w >= need_w && h >= need_h) return true;
    }
    return false;
}

bool window_state_on_screen(WindowState const& state) {
    return placement_on_screen(state.x, state.y, state.w, state.h);
}

}  // namespace yonu
