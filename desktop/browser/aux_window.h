#pragma once
// A frameless top-level window holding one windowed browser with the
// program's windowed client. Two modes:
// - docked: a strip of fixed width along the right edge of the work area of
//   a monitor a provider names; the user can neither move nor resize it and
//   it snaps back to the strip on restore, show, display and DPI changes;
// - free: resizable and maximisable, with its own hit testing, kept inside
//   a work area, reporting its placement to a state function.
//
// The native window is the browser's own top-level window (the engine
// creates one per windowed browser): it exists from the moment the engine
// reports the browser created. The window's notifications (the on_* calls
// below) come from the system's window events, which the layered-window
// system watches for it.
//
// UI thread only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop/browser/client.h"
#include "desktop/core/window_state.h"
#include "desktop/util/dpi.h"
#include "platform/layered_window.h"

namespace yonu {

// The system reports no end of a user's move or resize: the placement is
// reported once the window has stopped changing for this long.
inline constexpr std::uint32_t kAuxSettleTimerId = 44;
inline constexpr std::chrono::milliseconds kAuxSettleDelay{300};
// A docked strip follows the window it docks beside once that window has
// stopped moving for this long.
inline constexpr std::uint32_t kAuxFollowTimerId = 45;
inline constexpr std::chrono::milliseconds kAuxFollowDelay{150};

class AuxWindow {
public:
    struct Config {
        std::wstring class_name;
        std::wstring title;
        std::int32_t width = 480;  // DIP, a new free window without saved placement
        std::int32_t height = 900;
        std::int32_t x = -1;  // DIP; negative = default
        std::int32_t y = -1;
        std::int32_t min_width = 380;
        std::int32_t min_height = 560;
        std::int32_t caption_height = 40;
        std::int32_t resize_border = 10;
        std::int32_t resize_top = 6;
        std::int32_t resize_corner = 16;
        WindowState saved_state;  // screen pixels; a width or height below 1 means none
        std::function<void(WindowState const&)> on_state;
        bool docked = false;
        std::int32_t dock_width = 480;
        std::function<MonitorHandle()> monitor_provider;  // empty or 0: the primary monitor
        // Docked: the window the strip lives beside (0 when none); the strip
        // docks again whenever that window moves or changes state.
        std::function<NativeWindow()> follow_window;
    };

    enum class SizeKind { Restored, Minimized, Maximized, Other };

    struct Geometry {
        Rect rect;
        bool maximized = false;
    };

    AuxWindow();
    ~AuxWindow();
    AuxWindow(AuxWindow const&) = delete;
    AuxWindow& operator=(AuxWindow const&) = delete;

    bool show(platform::ModuleInstance instance, Config const& config, std::string const& url);
    void hide();
    void close();
    bool is_visible() const;
    // Dropped while the browser does not exist (no queue).
    void send_to_renderer(std::string const& event, std::string const& payload);
    void load_url(std::string const& url);
    void set_ipc_forward(std::function<void(std::string const&, std::string const&)> forward);

    Rect dock_rect() const;
    void apply_dock_rect();
    std::int32_t child_inset_dip() const { return cfg.docked ? 0 : 6; }
    void emit_state();
    // Where a new window goes (and whether it opens maximized); may rescale
    // cfg.saved_state to the scale of the monitor it lands on.
    Geometry initial_geometry();

    // The window's notifications.
    void on_destroy();
    void on_move();
    void on_size(SizeKind kind);
    void on_activate();
    void on_close();
    void on_show_window(bool showing);
    // Minimum tracking size, and the maximum one for docked windows.
    void min_max_info(std::int32_t& min_w, std::int32_t& min_h, std::int32_t& max_w, std::int32_t& max_h) const;
    void on_display_change();
    HitTest hit_test(std::int64_t point_param) const;
    // False: the command is swallowed (docked windows refuse size and move).
    bool sys_command_allowed(std::uint32_t command) const;
    void on_exit_size_move();
    void on_dpi_changed(Rect const& suggested);
    // The system changed the window's state (minimized, maximized, restored).
    void on_system_state();

    NativeWindow hwnd = 0;
    platform::ModuleInstance hinstance = nullptr;
    std::shared_ptr<YonuClient> client;
    Config cfg;
    bool minimized = false;
    Rect normal_rect;
    bool maximized = false;
    bool browser_ready = false;
    bool browser_creating = false;
    std::string pending_url;
    std::function<void(std::string const&, std::string const&)> ipc_forward;
    // What the last creation asked of the engine (its window's geometry).
    web::WindowInfo window_info;

private:
    void bring_to_front();
    void fit_auto();
    // Tells the window manager what the user may do with the window: a
    // docked strip is fixed in place and size, a free window movable and
    // resizable down to its minimum; and gives a free window its frame.
    void apply_limits(Rect const* dock);
    // Follows the window that the strip docks beside (Config::follow_window).
    void follow();
    NativeWindow followed_ = 0;
    // Where the window manager last kept a docked window off its strip.
    Rect refused_;
    void watch();
    void unwatch();
    bool show_maximized_ = false;
    // hide() came while the engine was still creating the window.
    bool hide_pending_ = false;
    // Engine callbacks may outlive the window object; they hold this weakly.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The work area of the monitor with the primary monitor's fallbacks.
Rect aux_work_area(MonitorHandle monitor);

namespace detail {
// How windowed browsers are created (the engine's create_browser); tests
// replace it. An empty function restores the engine's.
using AuxBrowserCreator = std::function<bool(web::WindowInfo const&, std::shared_ptr<web::Client>, std::string const&,
                                             web::BrowserSettings const&)>;
void set_aux_browser_creator(AuxBrowserCreator creator);
}  // namespace detail

}  // namespace yonu
