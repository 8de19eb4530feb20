#pragma once
// Windows and monitors of the user's desktop: monitor and work-area
// rectangles, DPI, top-level windows with their rectangles and states.
//
// Two implementations: DisplayModel, an in-memory desktop (tests, and any
// caller that wants a desktop of its own), and the X11 one (Xlib + XRandR).
// current_display() is what the program uses; tests swap in a model with
// set_current_display().
//
// All coordinates are physical pixels of the virtual screen; rectangles are
// left/top inclusive, right/bottom exclusive. No logging, no exceptions.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace yonu::platform {

// Native handles: an X window id in the X11 implementation, a model id in
// the model. 0 is "no window" / "no monitor".
using WindowId = std::uint64_t;
using MonitorId = std::uint64_t;

struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    friend bool operator==(Rect const&, Rect const&) = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(Point const&, Point const&) = default;
};

// Intersection of two rectangles (empty rectangle at 0 when they do not meet).
Rect intersect(Rect const& a, Rect const& b);

struct MonitorInfo {
    MonitorId id = 0;
    Rect rect;  // the monitor's whole rectangle
    Rect work;  // without panels and docks
    bool primary = false;
};

enum class ShowState { Normal, Minimized, Maximized };

enum class ShowCommand { Restore, Minimize, Maximize, Show, Hide };

// How a set_window_pos call behaves (the defaults of the program's own calls).
struct PosFlags {
    bool no_zorder = true;
    bool no_activate = true;
    bool frame_changed = false;
};

// Outcome of the per-monitor-v2 awareness switch.
enum class AwarenessResult { Ok, AccessDenied, Failed };

// The DPI functions a system may lack. An empty function means "absent";
// callers fall back as they would when a lookup by name fails.
struct DpiFunctions {
    // The window's DPI; 0 on failure.
    std::function<unsigned(WindowId)> dpi_for_window;
    // The monitor's effective DPI; false on failure.
    std::function<bool(MonitorId, unsigned& dpi_x, unsigned& dpi_y)> dpi_for_monitor;
    // Switch to per-monitor awareness, version 2.
    std::function<AwarenessResult()> set_awareness_context_v2;
    // Switch to per-monitor awareness (older interface); true on success.
    std::function<bool()> set_awareness_per_monitor;
};

class Display {
public:
    virtual ~Display() = default;

    // --- monitors ---
    virtual std::vector<MonitorInfo> monitors() = 0;
    // nullopt when the monitor is unknown or its information cannot be read.
    virtual std::optional<MonitorInfo> monitor_info(MonitorId monitor) = 0;
    // The monitor containing the point, else the nearest one; 0 when there is none.
    virtual MonitorId monitor_from_point(Point p) = 0;
    // The monitor sharing the most area with the rectangle, else the nearest; 0 when none.
    virtual MonitorId monitor_from_rect(Rect const& r) = 0;
    // The monitor nearest to the window (by its rectangle); 0 when none or no window.
    virtual MonitorId monitor_from_window(WindowId window) = 0;
    // The primary monitor's work area; nullopt when it cannot be read.
    virtual std::optional<Rect> system_work_area() = 0;
    // Size of the primary screen as rectangle 0,0,w,h (0,0,0,0 when unknown).
    virtual Rect primary_screen_rect() = 0;

    // --- DPI ---
    // The screen's logical DPI (the legacy, system-wide value); 0 when unknown.
    virtual unsigned screen_dpi() = 0;
    // The DPI functions this system has.
    virtual DpiFunctions dpi_functions() = 0;
    // The legacy system-DPI awareness switch; true on success.
    virtual bool set_process_dpi_aware() = 0;

    // --- windows ---
    virtual bool is_window(WindowId window) = 0;
    // Outer rectangle in screen coordinates; nullopt when it cannot be read.
    virtual std::optional<Rect> window_rect(WindowId window) = 0;
    // Client rectangle in client coordinates (0, 0, width, height).
    virtual std::optional<Rect> client_rect(WindowId window) = 0;
    // Converts a screen point to the window's client coordinates.
    virtual std::optional<Point> screen_to_client(WindowId window, Point p) = 0;
    virtual std::optional<ShowState> show_state(WindowId window) = 0;
    virtual bool is_visible(WindowId window) = 0;
    // The rectangle the window has when neither minimised nor maximised.
    virtual std::optional<Rect> normal_rect(WindowId window) = 0;
    // Moves and sizes the window (outer rectangle, screen coordinates).
    virtual bool set_window_pos(WindowId window, Rect const& r, PosFlags flags = {}) = 0;
    virtual bool show_window(WindowId window, ShowCommand cmd) = 0;
    // Top-level windows, topmost first.
    virtual std::vector<WindowId> top_level_windows() = 0;
    // The window's title, UTF-8; empty when it has none.
    virtual std::string window_title(WindowId window) = 0;
    // Hands the window to the window manager for a move that follows the
    // pointer from where it is now (as a press on the title bar would);
    // false when the window is unknown or the move could not be asked for.
    virtual bool begin_window_move(WindowId /*window*/) { return false; }
};

// ---------------------------------------------------------------------------
// In-memory desktop. Every operation reads and changes the model only; the
// switches below make reads fail and remove DPI functions, so callers'
// fallbacks can be reached. Thread-safe.
class DisplayModel final : public Display {
public:
    struct Window {
        Rect rect;    // current outer rectangle (screen)
        Rect normal;  // rectangle when restored
        std::int32_t frame_left = 0, frame_top = 0, frame_right = 0, frame_bottom = 0;  // client inset
        ShowState state = ShowState::Normal;
        bool visible = true;
        std::string title;
        unsigned dpi = 0;  // per-window DPI; 0 = that of its monitor
        bool rect_unreadable = false;
        bool placement_unreadable = false;
    };

    DisplayModel();

    // Adds a monitor; returns its id. The first added is primary unless told.
    MonitorId add_monitor(Rect rect, Rect work, unsigned dpi = 96, bool primary = false);
    void set_monitor_dpi(MonitorId m, unsigned dpi);
    void set_monitor_unreadable(MonitorId m, bool unreadable);
    // When set, system_work_area() fails.
    void set_system_work_area_unreadable(bool unreadable);
    void set_screen_dpi(unsigned dpi);

    // Adds a top-level window (on top of the others); returns its id.
    WindowId add_window(Window w);
    // The same for a normal, visible window without a frame.
    WindowId add_window(Rect rect, std::string title = {});
    void destroy_window(WindowId id);
    std::optional<Window> window(WindowId id) const;
    void set_window_state(WindowId id, ShowState s);
    void set_window_rect_unreadable(WindowId id, bool unreadable);
    void set_window_placement_unreadable(WindowId id, bool unreadable);

    // Removes (false) or restores (true) one DPI function.
    void set_has_dpi_for_window(bool present);
    void set_has_dpi_for_monitor(bool present);
    void set_has_awareness_context_v2(bool present);
    void set_has_awareness_per_monitor(bool present);
    // What the awareness switches answer when present.
    void set_awareness_context_v2_result(AwarenessResult r);
    void set_awareness_per_monitor_result(bool ok);
    // What the process's awareness was last set to: "" (none), "per-monitor-v2",
    // "per-monitor", "system".
    std::string awareness() const;

    // Number of set_window_pos calls so far (tests check that nothing moved).
    int set_pos_calls() const;
    // The windows begin_window_move was asked for, in order.
    std::vector<WindowId> window_moves() const;

    std::vector<MonitorInfo> monitors() override;
    std::optional<MonitorInfo> monitor_info(MonitorId monitor) override;
    MonitorId monitor_from_point(Point p) override;
    MonitorId monitor_from_rect(Rect const& r) override;
    MonitorId monitor_from_window(WindowId window) override;
    std::optional<Rect> system_work_area() override;
    Rect primary_screen_rect() override;
    unsigned screen_dpi() override;
    DpiFunctions dpi_functions() override;
    bool set_process_dpi_aware() override;
    bool is_window(WindowId window) override;
    std::optional<Rect> window_rect(WindowId window) override;
    std::optional<Rect> client_rect(WindowId window) override;
    std::optional<Point> screen_to_client(WindowId window, Point p) override;
    std::optional<ShowState> show_state(WindowId window) override;
    bool is_visible(WindowId window) override;
    std::optional<Rect> normal_rect(WindowId window) override;
    bool set_window_pos(WindowId window, Rect const& r, PosFlags flags = {}) override;
    bool show_window(WindowId window, ShowCommand cmd) override;
    std::vector<WindowId> top_level_windows() override;
    std::string window_title(WindowId window) override;
    bool begin_window_move(WindowId window) override;

private:
    struct Monitor {
        MonitorInfo info;
        unsigned dpi = 96;
        bool unreadable = false;
    };
    MonitorId nearest_monitor_locked(Rect const& r) const;

    mutable std::mutex mutex_;
    std::vector<Monitor> monitors_;
    std::map<WindowId, Window> windows_;
    std::vector<WindowId> z_order_;  // topmost first
    MonitorId next_monitor_ = 1;
    WindowId next_window_ = 1;
    unsigned screen_dpi_ = 96;
    bool work_area_unreadable_ = false;
    bool has_dpi_for_window_ = true;
    bool has_dpi_for_monitor_ = true;
    bool has_context_v2_ = true;
    bool has_per_monitor_ = true;
    AwarenessResult context_v2_result_ = AwarenessResult::Ok;
    bool per_monitor_result_ = true;
    std::string awareness_;
    int set_pos_calls_ = 0;
    std::vector<WindowId> window_moves_;
};

// The X11 desktop on the named display ($DISPLAY when null); nullptr when it
// cannot be opened. Monitors from XRandR (the whole screen when XRandR has
// none), work areas from _NET_WORKAREA intersected with each monitor, DPI
// from Xft.dpi, else the monitor's physical size, else 96.
std::shared_ptr<Display> open_x11_display(char const* name = nullptr);

// The process's desktop: the X11 one when $DISPLAY opens, else an empty
// model. Tests replace it; the previous one is returned.
std::shared_ptr<Display> current_display();
std::shared_ptr<Display> set_current_display(std::shared_ptr<Display> display);

}  // namespace yonu::platform
