#include "desktop/browser/layered_cef.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "desktop/browser/js_bridge.h"
#include "desktop/util/debug_log.h"
#include "desktop/util/strings.h"
#include "platform/game_window.h"
#include "platform/ui_timers.h"

namespace yonu {

namespace {

using LayeredForward = std::function<void(std::string const&, std::string const&)>;

LayeredForward& g_layered_ipc_forward() {
    static LayeredForward forward;
    return forward;
}

// The log lines are built in fixed buffers and cut there, like the rest of
// the window code's lines.
void log_fmt(std::size_t cap, char const* fmt, ...) {
    char buf[256];
    cap = std::min(cap, sizeof(buf));
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    dbg_log(buf);
}

void* as_ptr(NativeWindow w) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(w)); }

std::shared_ptr<platform::LayeredWindowSystem> windows() { return platform::layered_windows(); }

bool has_main_frame_send(std::shared_ptr<web::Browser> const& b, std::string const& event, std::string const& payload) {
    if (!b) return false;
    auto frame = b->main_frame();
    if (!frame) return false;
    frame->send_process_message(web::ProcessId::renderer, web::ProcessMessage{kResponseMessage, {event, payload}});
    return true;
}

std::uint32_t modifiers(platform::LayeredMouseEvent const& ev) {
    std::uint32_t m = 0;
    if (ev.shift) m |= web::kEventFlagShiftDown;
    if (ev.control) m |= web::kEventFlagControlDown;
    return m;
}

}  // namespace

namespace detail {

std::int32_t layered_px(std::int32_t dip, float scale) {
    float const product = static_cast<float>(dip) * scale - 0.0001f;
    return static_cast<std::int32_t>(std::ceil(product));
}

int layered_retry_wait_ms(std::int32_t retry_count) { return kEsperas[std::clamp(retry_count, 0, 5)]; }

}  // namespace detail

void set_layered_ipc_forward(std::function<void(std::string const&, std::string const&)> forward) {
    g_layered_ipc_forward() = std::move(forward);
}

namespace {
std::atomic<NativeWindow> s_cached{0};
}  // namespace

void detail::forget_lol_hwnd() { s_cached.store(0); }

NativeWindow find_lol_hwnd() {
    NativeWindow cached = s_cached.load();
    if (cached && platform::current_display()->is_window(cached)) return cached;
    auto game = platform::find_game_window(platform::kGameWindowSpec);
    cached = game ? game->window : 0;
    s_cached.store(cached);
    return cached;
}

// ------------------------------------------------------------ render handler

LayeredRenderHandler::LayeredRenderHandler(LayeredCefWindow* w, std::int32_t vw, std::int32_t vh, float s)
    : window(w), view_width(vw), view_height(vh), scale(s > 0 ? s : 1.0f) {}

LayeredRenderHandler::~LayeredRenderHandler() { release_cached_dib(); }

void LayeredRenderHandler::release_cached_dib() {
    dib_bits.clear();
    dib_bits.shrink_to_fit();
    dib_width = dib_height = 0;
}

bool LayeredRenderHandler::ensure_dib(int width, int height) {
    if (!dib_bits.empty() && dib_width == width && dib_height == height) return true;
    release_cached_dib();
    if (width <= 0 || height <= 0) return false;
    try {
        dib_bits.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    } catch (std::bad_alloc const&) {
        release_cached_dib();
        return false;
    }
    dib_width = width;
    dib_height = height;
    return true;
}

void LayeredRenderHandler::get_view_rect(std::shared_ptr<web::Browser>, web::Rect& rect) {
    rect = web::Rect{0, 0, view_width, view_height};
}

bool LayeredRenderHandler::get_screen_point(std::shared_ptr<web::Browser>, int view_x, int view_y, int& screen_x,
                                            int& screen_y) {
    if (!window || !window->hwnd) return false;
    auto r = platform::layered_windows()->window_rect(window->hwnd);
    if (!r) return false;
    screen_x = r->left + static_cast<int>(std::lroundf(static_cast<float>(view_x) * scale));
    screen_y = r->top + static_cast<int>(std::lroundf(static_cast<float>(view_y) * scale));
    return true;
}

bool LayeredRenderHandler::get_screen_info(std::shared_ptr<web::Browser>, web::ScreenInfo& info) {
    info.device_scale_factor = scale;
    info.depth = 32;
    info.depth_per_component = 8;
    info.is_monochrome = false;
    if (!window || !window->hwnd) return true;
    auto display = platform::current_display();
    auto mi = display->monitor_info(display->monitor_from_window(window->hwnd));
    if (!mi) return true;
    auto to_view = [this](platform::Rect const& r) {
        if (scale <= 0) return web::Rect{r.left, r.top, r.width(), r.height()};
        auto d = [this](std::int32_t v) { return static_cast<int>(std::lroundf(static_cast<float>(v) / scale)); };
        return web::Rect{d(r.left), d(r.top), d(r.width()), d(r.height())};
    };
    info.rect = to_view(mi->rect);
    info.available_rect = to_view(mi->work);
    return true;
}

void LayeredRenderHandler::on_paint(std::shared_ptr<web::Browser>, web::PaintElementType type,
                                    std::vector<web::Rect> const& dirty_rects, void const* buffer, int width,
                                    int height) {
    if (!window || !buffer || dirty_rects.empty() || type != web::PaintElementType::view) return;
    if (!ensure_dib(width, height)) return;
    std::memcpy(dib_bits.data(), buffer, dib_bits.size());
    window->paint(dib_bits.data(), width, height);
}

// ------------------------------------------------------------ client

LayeredClient::LayeredClient(LayeredCefWindow* w, std::shared_ptr<LayeredRenderHandler> h)
    : window(w), handler(std::move(h)) {}

std::shared_ptr<web::RenderHandler> LayeredClient::render_handler() { return handler; }

bool LayeredClient::on_process_message_received(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame,
                                                web::ProcessId, web::ProcessMessage const& message) {
    if (message.name != kIpcMessage) return false;
    std::string const url = frame ? frame->url() : std::string();
    if (frame && frame->is_main() && is_trusted_url(url)) {
        auto& forward = g_layered_ipc_forward();
        if (forward) {
            std::string const name = message.args.empty() ? std::string() : message.args[0];
            std::string const payload = message.args.size() < 2 ? std::string() : message.args[1];
            forward(name, payload);
        }
        return true;
    }
    dbg_log_from(log_source::kPage, ("[LayeredCef] IPC descartado de frame nao confiavel: " + url).c_str());
    return true;
}

void LayeredClient::on_after_created(std::shared_ptr<web::Browser> browser) {
    if (window) {
        window->on_browser_created(std::move(browser));
        return;
    }
    // The window was hidden while the browser was being created: nobody
    // would ever close this browser, so close it now.
    if (browser) {
        if (auto host = browser->host()) host->close_browser(true);
    }
}

void LayeredClient::on_before_close(std::shared_ptr<web::Browser>) {
    if (window) window->on_browser_closed();
}

void LayeredClient::on_load_end(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame,
                                int http_status_code) {
    if (!window || !frame || !frame->is_main()) return;
    bool const ok = http_status_code == 0 || (http_status_code >= 200 && http_status_code <= 399);
    window->on_load_result(ok, ok ? 0 : http_status_code);
}

void LayeredClient::on_load_error(std::shared_ptr<web::Browser>, std::shared_ptr<web::Frame> frame, int error_code,
                                  std::string const&, std::string const&) {
    if (!window || !frame || !frame->is_main()) return;
    if (error_code == web::kErrAborted) return;
    window->on_load_result(false, error_code);
}

// ------------------------------------------------------------ window

LayeredCefWindow::LayeredCefWindow() = default;

LayeredCefWindow::~LayeredCefWindow() {
    hide();
    browser.reset();
    client.reset();
    render_handler.reset();
}

std::int32_t LayeredCefWindow::px_width() const { return detail::layered_px(cfg.width_dip, scale); }
std::int32_t LayeredCefWindow::px_height() const { return detail::layered_px(cfg.height_dip, scale); }

bool LayeredCefWindow::show(platform::ModuleInstance instance, LayeredCefConfig const& config) {
    if (hwnd) return false;
    hinstance = instance;
    cfg = config;
    hidden = false;

    if (cfg.scale > 0) {
        scale = cfg.scale;
    } else {
        auto display = platform::current_display();
        scale = dpi_scale_for_monitor(display->monitor_from_point(platform::Point{cfg.x, cfg.y}));
    }
    std::int32_t const pw = px_width();
    std::int32_t const ph = px_height();

    auto sys = windows();
    platform::LayeredWindowParams params;
    params.class_name = wide_to_utf8(cfg.class_name);
    params.rect = platform::Rect{cfg.x, cfg.y, cfg.x + pw, cfg.y + ph};
    params.handler.on_mouse = [this](platform::LayeredMouseEvent const& ev) { wnd_proc(ev); };
    params.handler.on_display_change = [this] { handle_display_change(); };
    NativeWindow const created = sys->create(std::move(params));
    if (!created) {
        log_fmt(160, "[LayeredCef] CreateWindowExW failed err=%lu pos=%d,%d size=%dx%d", sys->last_error(), cfg.x,
                cfg.y, pw, ph);
        return false;
    }
    hwnd = created;
    log_fmt(256, "[LayeredCef] HWND=%p created pos=%d,%d size=%dx%d (%dx%d dip @%.2f) url=%s", as_ptr(hwnd), cfg.x,
            cfg.y, pw, ph, cfg.width_dip, cfg.height_dip, static_cast<double>(scale), cfg.url.c_str());

    web::WindowInfo info;
    info.windowless = true;
    info.width = cfg.width_dip;
    info.height = cfg.height_dip;
    web::BrowserSettings settings;
    settings.windowless_frame_rate = cfg.fps;

    render_handler = std::make_shared<LayeredRenderHandler>(this, cfg.width_dip, cfg.height_dip, scale);
    client = std::make_shared<LayeredClient>(this, render_handler);
    web::create_browser(info, client, cfg.url, settings);

    sys->show(hwnd, true);
    if (cfg.follow_game) {
        focus_timer = platform::ui_timers().set(hwnd, kFocusTimerId, kFocusTimerPeriod, [this] { focus_timer_proc(); });
    }
    return true;
}

void LayeredCefWindow::hide() {
    auto& timers = platform::ui_timers();
    if (hwnd) {
        timers.kill(hwnd, kFocusTimerId);
        timers.kill(hwnd, kRetryTimerId);
    }
    focus_timer = 0;
    retry_timer = 0;
    page_ok = true;
    retry_count = 0;
    if (browser) {
        if (auto host = browser->host()) host->close_browser(true);
        browser.reset();
    }
    if (client) client->window = nullptr;
    if (render_handler) render_handler->window = nullptr;
    client.reset();
    render_handler.reset();
    if (hwnd) {
        windows()->destroy(hwnd);
        hwnd = 0;
    }
}

void LayeredCefWindow::esconder_sem_destruir() {
    if (!hwnd) return;
    hidden = true;
    windows()->show(hwnd, false);
    if (browser) {
        if (auto host = browser->host()) host->was_hidden(true);
    }
}

void LayeredCefWindow::reexibir(std::int32_t x, std::int32_t y, float new_scale) {
    if (!hwnd) return;
    hidden = false;
    if (browser) {
        if (auto host = browser->host()) host->was_hidden(false);
    }
    reposition(x, y, new_scale);
    auto sys = windows();
    sys->raise_to_top(hwnd);
    sys->show(hwnd, true);
    if (browser) {
        if (auto host = browser->host()) host->invalidate(web::PaintElementType::view);
    }
}

void LayeredCefWindow::reposition(std::int32_t x, std::int32_t y, float new_scale) {
    if (!hwnd || repositioning) return;
    repositioning = true;
    if (new_scale <= 0) new_scale = 1.0f;
    bool const scale_changed = std::fabs(new_scale - scale) > 0.001f;
    cfg.x = x;
    cfg.y = y;
    scale = new_scale;
    if (render_handler) render_handler->scale = new_scale;
    std::int32_t const pw = px_width();
    std::int32_t const ph = px_height();
    auto sys = windows();
    char const* suffix = "";
    if (scale_changed) {
        sys->set_rect(hwnd, platform::Rect{x, y, x + pw, y + ph});
        if (browser) {
            if (auto host = browser->host()) {
                host->notify_screen_info_changed();
                host->was_resized();
            }
        }
        suffix = " (scale mudou)";
    } else {
        auto current = sys->window_rect(hwnd);
        std::int32_t const cw = current ? current->width() : pw;
        std::int32_t const ch = current ? current->height() : ph;
        sys->set_rect(hwnd, platform::Rect{x, y, x + cw, y + ch});
    }
    log_fmt(200, "[LayeredCef] reposition hwnd=%p pos=%d,%d size=%dx%d scale=%.2f%s", as_ptr(hwnd), x, y, pw, ph,
            static_cast<double>(new_scale), suffix);
    repositioning = false;
}

void LayeredCefWindow::handle_display_change() {
    if (!hwnd || repositioning) return;
    if (cfg.on_display_change) {
        auto fn = cfg.on_display_change;
        fn(*this);
        return;
    }
    reposition(cfg.x, cfg.y, dpi_scale_for_window(hwnd));
    if (fit_window_to_work_area(hwnd)) {
        // The window helpers moved it behind the layered windows' back.
        if (auto r = platform::current_display()->window_rect(hwnd)) {
            windows()->set_rect(hwnd, *r);
            cfg.x = r->left;
            cfg.y = r->top;
        }
    }
}

void LayeredCefWindow::load_url(std::string const& url) {
    if (browser) {
        if (auto frame = browser->main_frame()) frame->load_url(url);
        return;
    }
    if (hwnd) pending_url = url;
}

void LayeredCefWindow::send_to_renderer(std::string const& event, std::string const& payload) {
    if (browser && has_main_frame_send(browser, event, payload)) return;
    if (browser) return;  // a browser without a main frame: nothing to deliver to
    pending_messages.emplace_back(event, payload);
}

bool LayeredCefWindow::escondida() const {
    if (!hwnd) return false;
    return !platform::layered_windows()->is_visible(hwnd);
}

bool LayeredCefWindow::is_lol_foreground() {
    auto sys = windows();
    NativeWindow const fg = sys->foreground_window();
    if (!fg) return false;
    if (fg == hwnd) return true;
    NativeWindow const lol = find_lol_hwnd();
    if (lol && fg == lol) return true;
    // The game inside Wine's virtual desktop: the desktop's window is the
    // one in front.
    if (lol && sys->window_holds(fg, lol)) return true;
    std::string title = sys->window_title(fg);
    if (title.size() > 255) title.resize(255);
    return title.find("League of Legends") != std::string::npos;
}

bool LayeredCefWindow::covered_by_game() {
    if (!hwnd) return false;
    NativeWindow const lol = find_lol_hwnd();
    NativeWindow const fg = windows()->foreground_window();
    // Topmost first. A list without this window (a window manager's) tells
    // nothing of where it is.
    auto const stacked = platform::current_display()->top_level_windows();
    auto const self = std::find(stacked.begin(), stacked.end(), hwnd);
    if (self == stacked.end()) return false;
    return std::any_of(stacked.begin(), self, [&](NativeWindow w) { return w && (w == lol || w == fg); });
}

void LayeredCefWindow::aplicar_visibilidade() {
    if (!hwnd) return;
    bool const must_hide = hidden || !page_ok || (cfg.follow_game && !is_lol_foreground());
    auto sys = windows();
    bool const visible = sys->is_visible(hwnd);
    if (must_hide && visible) sys->show(hwnd, false);
    if (!must_hide && !visible) sys->show(hwnd, true);
}

void LayeredCefWindow::focus_timer_proc() {
    if (!hwnd) return;
    auto sys = windows();
    bool const fg = is_lol_foreground();
    if (fg == game_foreground) {
        if (!hidden) {
            bool const visible = sys->is_visible(hwnd);
            if (fg && page_ok && !visible) sys->show(hwnd, true);
            if (!fg && visible) sys->show(hwnd, false);
            // Nothing else keeps it above a game that raises its own window
            // when no window manager runs.
            if (fg && page_ok && visible && covered_by_game()) sys->raise_to_top(hwnd);
        }
        return;
    }
    char detail_text[96] = "";
    if (!fg) {
        NativeWindow const other = sys->foreground_window();
        std::string exe = other ? sys->window_process_image(other) : std::string();
        auto const slash = exe.find_last_of("/\\");
        if (slash != std::string::npos) exe = exe.substr(slash + 1);
        std::string cls = other ? sys->window_class(other) : std::string();
        if (cls.size() > 63) cls.resize(63);
        std::snprintf(detail_text, sizeof(detail_text), " foreground=%s/%s", exe.c_str(), cls.c_str());
    }
    log_fmt(256, "[LayeredCef] LoL foreground transition: %d -> %d (hwnd=%p visible=%d)%s", game_foreground ? 1 : 0,
            fg ? 1 : 0, as_ptr(hwnd), sys->is_visible(hwnd) ? 1 : 0, detail_text);
    game_foreground = fg;
    if (hidden) return;
    if (!fg) {
        if (sys->is_visible(hwnd)) sys->show(hwnd, false);
        return;
    }
    if (page_ok && !sys->is_visible(hwnd)) sys->show(hwnd, true);
    sys->raise_to_top(hwnd);
}

void LayeredCefWindow::on_load_result(bool ok, int code) {
    if (!hwnd) return;
    auto& timers = platform::ui_timers();
    if (ok) {
        if (!page_ok)
            log_fmt(160, "[LayeredCef] pagina voltou (hwnd=%p apos %d tentativa(s))", as_ptr(hwnd), retry_count);
        page_ok = true;
        retry_count = 0;
        if (retry_timer) {
            timers.kill(hwnd, kRetryTimerId);
            retry_timer = 0;
        }
        aplicar_visibilidade();
        return;
    }
    page_ok = false;
    aplicar_visibilidade();
    int const wait = detail::layered_retry_wait_ms(retry_count);
    ++retry_count;
    log_fmt(200, "[LayeredCef] pagina falhou (codigo=%d hwnd=%p) \xE2\x80\x94 escondida, nova tentativa em %dms", code,
            as_ptr(hwnd), wait);
    timers.kill(hwnd, kRetryTimerId);
    retry_timer = timers.set(hwnd, kRetryTimerId, std::chrono::milliseconds(wait), [this] { retry_timer_proc(); });
}

void LayeredCefWindow::retry_timer_proc() {
    if (hwnd) platform::ui_timers().kill(hwnd, kRetryTimerId);
    retry_timer = 0;
    load_url(cfg.url);
}

void LayeredCefWindow::on_browser_created(std::shared_ptr<web::Browser> created) {
    browser = std::move(created);
    if (!browser) return;
    if (auto host = browser->host()) host->set_zoom_level(0);
    log_fmt(160, "[LayeredCef] browser created, hwnd=%p, %zu pending msgs", as_ptr(hwnd), pending_messages.size());
    if (!pending_url.empty()) {
        if (auto frame = browser->main_frame()) frame->load_url(pending_url);
        pending_url.clear();
    }
    if (!pending_messages.empty()) {
        if (auto frame = browser->main_frame()) {
            for (auto const& [event, payload] : pending_messages)
                frame->send_process_message(web::ProcessId::renderer,
                                            web::ProcessMessage{kResponseMessage, {event, payload}});
            pending_messages.clear();
        }
    }
}

void LayeredCefWindow::on_browser_closed() { browser.reset(); }

void LayeredCefWindow::paint(void const* bits, int width, int height) {
    if (!hwnd || !render_handler || !bits) return;
    if (!first_paint_logged) {
        first_paint_logged = true;
        log_fmt(120, "[LayeredCef] FIRST paint hwnd=%p %dx%d", as_ptr(hwnd), width, height);
    }
    auto sys = windows();
    platform::Point pos{cfg.x, cfg.y};
    if (auto r = sys->window_rect(hwnd)) pos = platform::Point{r->left, r->top};
    sys->update(hwnd, pos, width, height, bits);
}

void LayeredCefWindow::send_mouse_move(platform::LayeredMouseEvent const& ev, bool leave) {
    if (!browser) return;
    web::MouseEvent e;
    e.x = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(ev.x) / scale)) : ev.x;
    e.y = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(ev.y) / scale)) : ev.y;
    e.modifiers = modifiers(ev);
    if (ev.left_button) e.modifiers |= web::kEventFlagLeftMouseButton;
    if (ev.right_button) e.modifiers |= web::kEventFlagRightMouseButton;
    if (auto host = browser->host()) host->send_mouse_move_event(e, leave);
}

void LayeredCefWindow::send_mouse_click(platform::LayeredMouseEvent const& ev) {
    if (!browser) return;
    web::MouseEvent e;
    e.x = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(ev.x) / scale)) : ev.x;
    e.y = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(ev.y) / scale)) : ev.y;
    e.modifiers = modifiers(ev);
    auto host = browser->host();
    if (!host) return;
    // The pointer stays with this window while a button is held (the X
    // server grabs it implicitly on the press).
    switch (ev.kind) {
        case platform::LayeredMouse::LeftDown:
            host->send_mouse_click_event(e, web::MouseButton::left, false, 1);
            break;
        case platform::LayeredMouse::LeftUp:
            e.modifiers |= web::kEventFlagLeftMouseButton;
            host->send_mouse_click_event(e, web::MouseButton::left, true, 1);
            break;
        case platform::LayeredMouse::RightDown:
            host->send_mouse_click_event(e, web::MouseButton::right, false, 1);
            break;
        case platform::LayeredMouse::RightUp:
            e.modifiers |= web::kEventFlagRightMouseButton;
            host->send_mouse_click_event(e, web::MouseButton::right, true, 1);
            break;
        default:
            break;
    }
}

void LayeredCefWindow::send_mouse_wheel(platform::LayeredMouseEvent const& ev) {
    if (!browser) return;
    platform::Point p{ev.x, ev.y};
    if (auto c = windows()->screen_to_client(hwnd, p)) p = *c;
    web::MouseEvent e;
    e.x = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(p.x) / scale)) : p.x;
    e.y = scale > 0 ? static_cast<int>(std::lroundf(static_cast<float>(p.y) / scale)) : p.y;
    e.modifiers = modifiers(ev);
    if (auto host = browser->host()) host->send_mouse_wheel_event(e, 0, ev.wheel_delta);
}

void LayeredCefWindow::wnd_proc(platform::LayeredMouseEvent const& ev) {
    // Display-only windows take no input of their own: clicks on their
    // painted pixels end here.
    if (!cfg.interactive) return;
    static thread_local bool first_move_logged = false;
    int const has_browser = browser ? 1 : 0;
    switch (ev.kind) {
        case platform::LayeredMouse::Move:
            if (!first_move_logged) {
                first_move_logged = true;
                log_fmt(120, "[LayeredCef] FIRST WM_MOUSEMOVE x=%d y=%d browser=%d", ev.x, ev.y, has_browser);
            }
            if (!mouse_tracking) mouse_tracking = true;  // the system reports leaving by itself
            if (browser) send_mouse_move(ev, false);
            break;
        case platform::LayeredMouse::LeftDown:
        case platform::LayeredMouse::LeftUp:
        case platform::LayeredMouse::RightDown:
        case platform::LayeredMouse::RightUp: {
            char const* name = ev.kind == platform::LayeredMouse::LeftDown    ? "LDOWN"
                               : ev.kind == platform::LayeredMouse::LeftUp    ? "LUP"
                               : ev.kind == platform::LayeredMouse::RightDown ? "RDOWN"
                                                                              : "RUP";
            log_fmt(120, "[LayeredCef] WM_%s x=%d y=%d browser=%d", name, ev.x, ev.y, has_browser);
            if (browser) send_mouse_click(ev);
            break;
        }
        case platform::LayeredMouse::Wheel:
            if (browser) send_mouse_wheel(ev);
            break;
        case platform::LayeredMouse::Leave:
            dbg_log("[LayeredCef] WM_MOUSELEAVE");
            mouse_tracking = false;
            if (browser) send_mouse_move(ev, true);
            break;
    }
}

}  // namespace yonu
