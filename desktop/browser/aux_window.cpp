#include "desktop/browser/aux_window.h"

#include <algorithm>
#include <cmath>

#include "desktop/browser/overlay.h"
#include "desktop/util/strings.h"
#include "platform/ui_timers.h"

namespace yonu {

namespace {

// True while the window code itself keeps the window inside its work area,
// so the moves that causes are not taken for the user's normal rectangle.
bool g_aux_auto_fit = false;

detail::AuxBrowserCreator& creator_slot() {
    static detail::AuxBrowserCreator creator;
    return creator;
}

bool create_aux_browser(web::WindowInfo const& info, std::shared_ptr<web::Client> client, std::string const& url,
                        web::BrowserSettings const& settings) {
    auto& creator = creator_slot();
    if (creator) return creator(info, std::move(client), url, settings);
    return web::create_browser(info, std::move(client), url, settings);
}

std::int32_t round_i(float v) { return static_cast<std::int32_t>(std::lroundf(v)); }

web::FramePart frame_part(HitTest h) {
    switch (h) {
        case HitTest::Caption:
            return web::FramePart::Caption;
        case HitTest::Left:
            return web::FramePart::Left;
        case HitTest::Right:
            return web::FramePart::Right;
        case HitTest::Top:
            return web::FramePart::Top;
        case HitTest::TopLeft:
            return web::FramePart::TopLeft;
        case HitTest::TopRight:
            return web::FramePart::TopRight;
        case HitTest::Bottom:
            return web::FramePart::Bottom;
        case HitTest::BottomLeft:
            return web::FramePart::BottomLeft;
        case HitTest::BottomRight:
            return web::FramePart::BottomRight;
        default:
            return web::FramePart::Client;
    }
}

}  // namespace

namespace detail {
void set_aux_browser_creator(AuxBrowserCreator creator) { creator_slot() = std::move(creator); }
}  // namespace detail

Rect aux_work_area(MonitorHandle monitor) {
    auto display = platform::current_display();
    if (monitor) {
        if (auto info = display->monitor_info(monitor)) return info->work;
    }
    if (auto work = display->system_work_area()) return *work;
    return display->primary_screen_rect();
}

AuxWindow::AuxWindow() = default;

AuxWindow::~AuxWindow() { close(); }

Rect AuxWindow::dock_rect() const {
    MonitorHandle monitor = cfg.monitor_provider ? cfg.monitor_provider() : 0;
    if (!monitor) monitor = detail::primary_monitor();
    float const s = dpi_scale_for_monitor(monitor);
    Rect const w = aux_work_area(monitor);
    std::int32_t const e = round_i(static_cast<float>(cfg.dock_width) * s);
    if (w.width() <= 0 || w.width() >= e) return Rect{w.right - e, w.top, w.right, w.bottom};
    return w;
}

void AuxWindow::apply_dock_rect() {
    if (!hwnd) return;
    follow();
    auto display = platform::current_display();
    if (display->show_state(hwnd) == platform::ShowState::Minimized) return;
    Rect const dock = dock_rect();
    // The strip's fixed size changes with its monitor: the window manager
    // must allow the new size before the move asks for it.
    apply_limits(&dock);
    display->set_window_pos(hwnd, dock);
}

void AuxWindow::apply_limits(Rect const* dock) {
    if (!hwnd || !client || !browser_ready) return;
    auto browser = client->GetBrowser();
    auto host = browser ? browser->host() : nullptr;
    if (!host) return;
    web::WindowLimits limits;
    if (cfg.docked) {
        Rect const d = dock ? *dock : dock_rect();
        limits.movable = limits.resizable = false;
        limits.min_width = limits.max_width = d.width();
        limits.min_height = limits.max_height = d.height();
    } else {
        std::int32_t max_w = 0, max_h = 0;
        min_max_info(limits.min_width, limits.min_height, max_w, max_h);
    }
    host->set_window_limits(limits);
    std::weak_ptr<bool> alive = alive_;
    host->set_frame_hit_test([this, alive](int x, int y) {
        if (alive.expired() || !hwnd) return web::FramePart::Client;
        // The hit test works on screen points, as the system reports them.
        auto origin = platform::current_display()->screen_to_client(hwnd, platform::Point{0, 0});
        if (!origin) return web::FramePart::Client;
        std::int32_t const sx = x - origin->x, sy = y - origin->y;
        std::int64_t const param =
            (static_cast<std::int64_t>(sx) & 0xFFFF) | ((static_cast<std::int64_t>(sy) & 0xFFFF) << 16);
        return frame_part(hit_test(param));
    });
}

void AuxWindow::follow() {
    if (!cfg.docked || !cfg.follow_window) return;
    auto windows = platform::layered_windows();
    // Looked up again only once the followed window is gone.
    if (followed_ && platform::current_display()->is_window(followed_)) return;
    if (followed_) windows->unwatch_window(followed_);
    followed_ = 0;
    NativeWindow const target = cfg.follow_window();
    if (!target || target == hwnd) return;
    std::weak_ptr<bool> alive = alive_;
    // A dragged window reports many moves: the strip follows once they pause.
    auto redock = [this, alive] {
        if (alive.expired() || !hwnd) return;
        NativeWindow const id = hwnd;
        platform::ui_timers().set(id, kAuxFollowTimerId, kAuxFollowDelay, [this, alive, id] {
            platform::ui_timers().kill(id, kAuxFollowTimerId);
            if (!alive.expired()) apply_dock_rect();
        });
    };
    platform::WindowWatch w;
    w.on_configure = redock;
    w.on_state = redock;
    w.on_map = [redock](bool) { redock(); };
    if (windows->watch_window(target, std::move(w))) followed_ = target;
}

void AuxWindow::fit_auto() {
    g_aux_auto_fit = true;
    fit_window_to_work_area(hwnd);
    g_aux_auto_fit = false;
}

AuxWindow::Geometry AuxWindow::initial_geometry() {
    auto display = platform::current_display();
    MonitorHandle const primary = detail::primary_monitor();
    float const s = dpi_scale_for_monitor(primary);
    Rect const work = aux_work_area(primary);
    std::int32_t const w = round_i(static_cast<float>(cfg.width) * s);
    std::int32_t const h = round_i(static_cast<float>(cfg.height) * s);
    std::int32_t const m = round_i(24 * s);
    std::int32_t x = round_i(static_cast<float>(cfg.x) * s);
    if (cfg.x < 0 || x < 0) x = work.right - w - m;
    std::int32_t y = round_i(static_cast<float>(cfg.y) * s);
    if (cfg.y < 0 || y < 0) y = work.top + m;
    Geometry g{Rect{x, y, x + w, y + h}, false};

    if (cfg.docked) {
        g.rect = dock_rect();
        return g;
    }
    WindowState& saved = cfg.saved_state;
    if (saved.w >= 1 && saved.h >= 1 && window_state_on_screen(saved)) {
        platform::Point const centre{saved.x + saved.w / 2, saved.y + saved.h / 2};
        float const now = dpi_scale_for_monitor(display->monitor_from_point(centre));
        if (saved.scale > 0 && now > 0) {
            float const r = now / saved.scale;
            if (r <= 0.98f || r >= 1.02f) {
                saved.w = std::max(1, static_cast<int>(std::lround(static_cast<float>(saved.w) * r)));
                saved.h = std::max(1, static_cast<int>(std::lround(static_cast<float>(saved.h) * r)));
                saved.scale = now;
            }
        }
        g.rect = Rect{saved.x, saved.y, saved.x + saved.w, saved.y + saved.h};
        g.maximized = saved.maximized;
    }
    return g;
}

bool AuxWindow::show(platform::ModuleInstance instance, Config const& config, std::string const& url) {
    hinstance = instance;
    cfg = config;
    hide_pending_ = false;
    if (hwnd) {
        platform::current_display()->show_window(hwnd, platform::ShowCommand::Show);
        if (cfg.docked) {
            apply_dock_rect();
        } else {
            fit_window_to_work_area(hwnd);
        }
        bring_to_front();
        load_url(url);
        return true;
    }
    if (browser_creating) {  // the window is on its way
        load_url(url);
        return true;
    }

    Geometry const g = initial_geometry();
    show_maximized_ = g.maximized;

    web::WindowInfo info;
    info.windowless = false;
    info.x = g.rect.left;
    info.y = g.rect.top;
    info.width = std::max(1, g.rect.width());
    info.height = std::max(1, g.rect.height());
    info.title = wide_to_utf8(cfg.title);
    info.decorated = false;
    window_info = info;

    browser_creating = true;
    pending_url = url;
    std::weak_ptr<bool> alive = alive_;
    auto on_closed = [this, alive] {
        if (alive.expired()) return;
        browser_ready = false;
        browser_creating = false;
        pending_url.clear();
        on_destroy();
    };
    client = std::make_shared<YonuClient>(on_closed);
    // A close from the window manager only hides the window: the browser and
    // its page stay for the next show.
    client->on_close_requested = [this, alive] {
        if (alive.expired()) return false;
        on_close();
        return true;
    };
    std::weak_ptr<YonuClient> creating = client;
    client->on_created = [this, alive, creating] {
        auto const mine = creating.lock();
        if (alive.expired() || !mine || mine != client) {
            // Closed (or the window object gone) while the engine was creating
            // it: nobody would ever close this browser.
            if (mine) mine->CloseBrowser(true);
            return;
        }
        browser_ready = true;
        browser_creating = false;
        auto browser = client->GetBrowser();
        if (browser) {
            if (auto host = browser->host()) hwnd = host->window_handle();
        }
        if (hwnd && hide_pending_) {
            // Hidden before its window existed (champ select ended meanwhile):
            // it stays hidden until the next show.
            hide_pending_ = false;
            watch();
            apply_limits(nullptr);
            platform::current_display()->show_window(hwnd, platform::ShowCommand::Hide);
        } else if (hwnd) {
            watch();
            apply_limits(nullptr);
            auto display = platform::current_display();
            if (cfg.docked) {
                apply_dock_rect();
            } else if (show_maximized_) {
                display->show_window(hwnd, platform::ShowCommand::Maximize);
                maximized = true;
            } else {
                fit_auto();
            }
            bring_to_front();
        }
        if (!pending_url.empty() && browser) {
            if (auto frame = browser->main_frame()) frame->load_url(pending_url);
            pending_url.clear();
        }
    };
    if (ipc_forward) client->ipc_forward = ipc_forward;

    web::BrowserSettings settings;
    if (!create_aux_browser(info, client, url, settings)) {
        browser_creating = false;
        pending_url.clear();
        client.reset();
        return false;
    }
    return true;
}

void AuxWindow::hide() {
    if (!hwnd) {
        if (browser_creating) hide_pending_ = true;
        return;
    }
    emit_state();
    platform::current_display()->show_window(hwnd, platform::ShowCommand::Hide);
}

void AuxWindow::close() {
    unwatch();
    if (client && browser_ready) client->CloseBrowser(true);
    // The engine destroys the browser's window with the browser.
    hwnd = 0;
    client.reset();
    browser_ready = false;
    browser_creating = false;
    hide_pending_ = false;
}

bool AuxWindow::is_visible() const { return hwnd && platform::current_display()->is_visible(hwnd); }

void AuxWindow::send_to_renderer(std::string const& event, std::string const& payload) {
    if (client && browser_ready) client->SendToRenderer(event, payload);
}

void AuxWindow::load_url(std::string const& url) {
    if (browser_creating) {
        pending_url = url;
        return;
    }
    if (!client || !browser_ready) return;
    auto browser = client->GetBrowser();
    if (!browser) return;
    if (auto frame = browser->main_frame()) frame->load_url(url);
}

void AuxWindow::set_ipc_forward(std::function<void(std::string const&, std::string const&)> forward) {
    ipc_forward = std::move(forward);
    if (client) client->ipc_forward = ipc_forward;
}

void AuxWindow::emit_state() {
    if (cfg.docked || !cfg.on_state) return;
    auto display = platform::current_display();
    float const s = dpi_scale_for_window(hwnd);
    if (!hwnd || !display->is_window(hwnd)) return;
    auto const state = display->show_state(hwnd).value_or(platform::ShowState::Normal);
    Rect r = normal_rect;
    if (r.empty()) {
        if (state != platform::ShowState::Normal) return;
        auto current = display->window_rect(hwnd);
        if (!current) return;
        r = *current;
    }
    // A minimized window restores to maximized when it was maximized before.
    bool const is_max =
        state == platform::ShowState::Maximized || (state == platform::ShowState::Minimized && maximized);
    if (r.width() > 0 && r.height() > 0) cfg.on_state(WindowState{r.left, r.top, r.width(), r.height(), is_max, s});
}

void AuxWindow::watch() {
    std::weak_ptr<bool> alive = alive_;
    auto guard = [this, alive](auto fn) {
        return [this, alive, fn](auto... args) {
            if (!alive.expired()) (this->*fn)(args...);
        };
    };
    platform::WindowWatch w;
    w.on_configure = [this, alive] {
        if (alive.expired()) return;
        on_move();
        NativeWindow const id = hwnd;
        platform::ui_timers().set(id, kAuxSettleTimerId, kAuxSettleDelay, [this, alive, id] {
            platform::ui_timers().kill(id, kAuxSettleTimerId);
            if (!alive.expired()) on_exit_size_move();
        });
    };
    w.on_map = [this, alive](bool shown) {
        if (!alive.expired()) on_show_window(shown);
    };
    w.on_state = guard(&AuxWindow::on_system_state);
    w.on_destroyed = guard(&AuxWindow::on_destroy);
    w.on_display_change = guard(&AuxWindow::on_display_change);
    platform::layered_windows()->watch_window(hwnd, std::move(w));
}

void AuxWindow::unwatch() {
    if (followed_) platform::layered_windows()->unwatch_window(followed_);
    followed_ = 0;
    if (!hwnd) return;
    platform::ui_timers().kill(hwnd, kAuxSettleTimerId);
    platform::ui_timers().kill(hwnd, kAuxFollowTimerId);
    platform::layered_windows()->unwatch_window(hwnd);
}

void AuxWindow::on_system_state() {
    if (!hwnd) return;
    auto const state = platform::current_display()->show_state(hwnd).value_or(platform::ShowState::Normal);
    if (state == platform::ShowState::Minimized) {
        if (!minimized) on_size(SizeKind::Minimized);
    } else if (state == platform::ShowState::Maximized) {
        if (!maximized) on_size(SizeKind::Maximized);
    } else {
        on_size(SizeKind::Restored);
    }
}

void AuxWindow::bring_to_front() {
    if (!hwnd) return;
    auto display = platform::current_display();
    if (display->show_state(hwnd) == platform::ShowState::Minimized)
        display->show_window(hwnd, platform::ShowCommand::Restore);
    platform::layered_windows()->activate(hwnd);
}

void AuxWindow::on_destroy() {
    unwatch();
    hwnd = 0;
    browser_ready = false;
}

void AuxWindow::on_move() {
    if (g_aux_auto_fit) return;
    track_normal_rect(hwnd, normal_rect);
}

void AuxWindow::on_size(SizeKind kind) {
    bool new_max = false;
    switch (kind) {
        case SizeKind::Minimized:
            minimized = true;
            break;
        case SizeKind::Restored:
            if (minimized) {
                minimized = false;
                if (cfg.docked) {
                    apply_dock_rect();
                } else {
                    fit_auto();
                }
            }
            if (!g_aux_auto_fit) track_normal_rect(hwnd, normal_rect);
            break;
        case SizeKind::Maximized:
            new_max = true;
            break;
        case SizeKind::Other:
            break;
    }
    if (new_max != maximized) {
        maximized = new_max;
        emit_state();
    }
    // The browser fills its own window here; nothing to lay out inside.
}

void AuxWindow::on_activate() {}

void AuxWindow::on_close() {
    emit_state();
    if (hwnd) platform::current_display()->show_window(hwnd, platform::ShowCommand::Hide);
}

void AuxWindow::on_show_window(bool showing) {
    if (!showing) return;
    if (cfg.docked) {
        apply_dock_rect();
    } else {
        fit_auto();
    }
}

void AuxWindow::min_max_info(std::int32_t& min_w, std::int32_t& min_h, std::int32_t& max_w, std::int32_t& max_h) const {
    if (cfg.docked) {
        Rect const d = dock_rect();
        min_w = max_w = d.width();
        min_h = max_h = d.height();
        return;
    }
    float const s = dpi_scale_for_window(hwnd);
    Rect const work = aux_work_area(platform::current_display()->monitor_from_window(hwnd));
    min_w = std::min(round_i(static_cast<float>(cfg.min_width) * s), std::max(work.width(), 1));
    min_h = std::min(round_i(static_cast<float>(cfg.min_height) * s), std::max(work.height(), 1));
}

void AuxWindow::on_display_change() {
    if (cfg.docked) {
        apply_dock_rect();
    } else {
        fit_auto();
    }
}

HitTest AuxWindow::hit_test(std::int64_t point_param) const {
    if (cfg.docked) return HitTest::Client;
    return frameless_hit_test(hwnd, point_param, cfg.resize_border, cfg.resize_top, cfg.resize_corner,
                              cfg.caption_height);
}

bool AuxWindow::sys_command_allowed(std::uint32_t command) const {
    return !(cfg.docked && (command & 0xFFE0u) == 0xF000u);
}

void AuxWindow::on_exit_size_move() {
    // A window manager that ignores the strip's hints (or a user who moved
    // it anyway) leaves it off the strip: it goes back once it settles.
    if (cfg.docked && hwnd) {
        auto display = platform::current_display();
        auto const r = display->window_rect(hwnd);
        if (!r || *r == dock_rect() || display->show_state(hwnd) != platform::ShowState::Normal) return;
        // Once only for a place the window manager insists on.
        if (*r == refused_) return;
        refused_ = *r;
        apply_dock_rect();
        return;
    }
    emit_state();
}

void AuxWindow::on_dpi_changed(Rect const& suggested) {
    if (cfg.docked) {
        apply_dock_rect();
    } else if (hwnd) {
        platform::current_display()->set_window_pos(hwnd, suggested);
    }
    if (client && browser_ready) {
        if (auto browser = client->GetBrowser()) {
            if (auto host = browser->host()) host->notify_screen_info_changed();
        }
    }
}

}  // namespace yonu
