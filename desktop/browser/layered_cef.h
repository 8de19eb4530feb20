#pragma once
// Layered off-screen windows: a web page of the service in an off-screen
// browser whose painted frames are pushed into a borderless, always-on-top,
// per-pixel transparent window that never takes the keyboard focus. The
// overlay, the toasts and the tray panel are all of this kind.
//
// Threads: everything here runs on the UI thread (the engine's callbacks,
// the window's input, the two timers, the owners' calls); nothing is
// locked. Other threads reach a window only by posting to the UI thread.
//
// Ownership: the owner (overlay, toasts, tray panel) holds the window; the
// window holds its client and render handler, which point back with plain
// pointers that hide() clears, so late engine callbacks find no window.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/util/dpi.h"
#include "platform/browser/web_engine.h"
#include "platform/layered_window.h"

namespace yonu {

namespace web = platform::web;

class LayeredCefWindow;

struct LayeredCefConfig {
    std::wstring class_name;
    std::string url;
    std::int32_t width_dip = 300;
    std::int32_t height_dip = 200;
    std::int32_t x = 0;  // screen pixels
    std::int32_t y = 0;
    float scale = 0.0f;  // 0 or less: the scale of the monitor at (x, y)
    std::function<void(LayeredCefWindow&)> on_display_change;
    bool interactive = false;
    bool follow_game = false;
    std::int32_t fps = 30;
};

// The two window timers of a layered window.
inline constexpr std::uint32_t kFocusTimerId = 42;
inline constexpr std::uint32_t kRetryTimerId = 43;
inline constexpr std::chrono::milliseconds kFocusTimerPeriod{500};
// Waits before reloading a page that failed, by failures in a row.
inline constexpr int kEsperas[6] = {3000, 6000, 12000, 24000, 45000, 60000};

namespace detail {
// ceil(dip x scale - 0.0001) in single precision.
std::int32_t layered_px(std::int32_t dip, float scale);
// The wait after the failure that follows `retry_count` earlier ones.
int layered_retry_wait_ms(std::int32_t retry_count);
// Drops the game window find_lol_hwnd() keeps (tests swap desktops).
void forget_lol_hwnd();
}  // namespace detail

class LayeredRenderHandler : public web::RenderHandler {
public:
    LayeredRenderHandler(LayeredCefWindow* window, std::int32_t view_width, std::int32_t view_height, float scale);
    ~LayeredRenderHandler() override;

    void get_view_rect(std::shared_ptr<web::Browser> browser, web::Rect& rect) override;
    bool get_screen_point(std::shared_ptr<web::Browser> browser, int view_x, int view_y, int& screen_x,
                          int& screen_y) override;
    bool get_screen_info(std::shared_ptr<web::Browser> browser, web::ScreenInfo& info) override;
    void on_paint(std::shared_ptr<web::Browser> browser, web::PaintElementType type,
                  std::vector<web::Rect> const& dirty_rects, void const* buffer, int width, int height) override;

    bool ensure_dib(int width, int height);
    void release_cached_dib();

    LayeredCefWindow* window = nullptr;
    std::int32_t view_width = 0;
    std::int32_t view_height = 0;
    float scale = 1.0f;
    // The cached frame memory (the design's DIB section), reused while the
    // frame size stays the same.
    std::vector<unsigned char> dib_bits;
    std::int32_t dib_width = 0;
    std::int32_t dib_height = 0;
};

class LayeredClient : public web::Client {
public:
    LayeredClient(LayeredCefWindow* window, std::shared_ptr<LayeredRenderHandler> render_handler);

    std::shared_ptr<web::RenderHandler> render_handler() override;
    bool on_process_message_received(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                                     web::ProcessId source, web::ProcessMessage const& message) override;
    void on_after_created(std::shared_ptr<web::Browser> browser) override;
    void on_before_close(std::shared_ptr<web::Browser> browser) override;
    void on_load_end(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame,
                     int http_status_code) override;
    void on_load_error(std::shared_ptr<web::Browser> browser, std::shared_ptr<web::Frame> frame, int error_code,
                       std::string const& error_text, std::string const& failed_url) override;

    LayeredCefWindow* window = nullptr;
    std::shared_ptr<LayeredRenderHandler> handler;
};

class LayeredCefWindow {
public:
    LayeredCefWindow();
    ~LayeredCefWindow();
    LayeredCefWindow(LayeredCefWindow const&) = delete;
    LayeredCefWindow& operator=(LayeredCefWindow const&) = delete;

    // Creates the window and starts the browser; false when the window
    // already exists or cannot be created.
    bool show(platform::ModuleInstance instance, LayeredCefConfig const& config);
    // Destroys browser and window; the object can be shown again.
    void hide();
    // Hides the window but keeps window and browser.
    void esconder_sem_destruir();
    // Shows a window hidden by esconder_sem_destruir again.
    void reexibir(std::int32_t x, std::int32_t y, float scale);
    void reposition(std::int32_t x, std::int32_t y, float scale);
    void handle_display_change();
    void load_url(std::string const& url);
    void send_to_renderer(std::string const& event, std::string const& payload);
    // The window exists and is not visible.
    bool escondida() const;
    std::int32_t px_width() const;
    std::int32_t px_height() const;

    bool is_lol_foreground();
    // The game's window (or the focused one, the game's) is stacked above
    // this one in the root's stacking order. Only seen without a window
    // manager, whose stacking list leaves our override-redirect windows out.
    bool covered_by_game();
    void aplicar_visibilidade();
    void on_load_result(bool ok, int code);
    void on_browser_created(std::shared_ptr<web::Browser> created);
    void on_browser_closed();
    // Pushes a frame (premultiplied BGRA, top row first) to the screen.
    void paint(void const* bits, int width, int height);
    void send_mouse_move(platform::LayeredMouseEvent const& ev, bool leave);
    void send_mouse_click(platform::LayeredMouseEvent const& ev);
    void send_mouse_wheel(platform::LayeredMouseEvent const& ev);
    // The window's input, as the system reports it.
    void wnd_proc(platform::LayeredMouseEvent const& ev);
    void focus_timer_proc();
    void retry_timer_proc();

    NativeWindow hwnd = 0;
    platform::ModuleInstance hinstance = nullptr;
    LayeredCefConfig cfg;
    float scale = 1.0f;
    bool repositioning = false;
    bool mouse_tracking = false;
    std::shared_ptr<LayeredClient> client;
    std::shared_ptr<LayeredRenderHandler> render_handler;
    std::shared_ptr<web::Browser> browser;
    std::vector<std::pair<std::string, std::string>> pending_messages;
    std::string pending_url;
    std::uint32_t focus_timer = 0;
    bool page_ok = true;
    std::int32_t retry_count = 0;
    bool hidden = false;
    std::uint32_t retry_timer = 0;
    bool game_foreground = false;
    bool first_paint_logged = false;
};

// The receiver of page commands from every layered window.
void set_layered_ipc_forward(std::function<void(std::string const& name, std::string const& payload)> forward);

// The game's window (platform::find_game_window: its title, its class or
// its process, as Wine shows them), or 0. Keeps the last one found and
// searches again when it is gone. Any thread.
NativeWindow find_lol_hwnd();

}  // namespace yonu
