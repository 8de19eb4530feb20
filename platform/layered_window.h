#pragma once
// Layered windows: borderless, always-on-top, per-pixel transparent popups
// that never take the keyboard focus and show pixels the program pushes
// (32-bit premultiplied BGRA frames, top row first). Pointer input reaches
// the window only where a pushed frame has a pixel with alpha above 0;
// elsewhere it falls through to whatever lies below, as with layered
// windows on other systems.
//
// Also here, because the windows that follow the game need them: the
// foreground window and a few facts about other applications' windows, and
// global watches of button presses and of the Escape key (for popups that
// close on an outside click).
//
// The X11 implementation uses a 32-bit ARGB visual and override-redirect
// windows with an input shape; the alpha shows when a compositing manager
// runs. Its events are read by pump(), which runs whenever the UI loop
// iterates GLib's default main context (a source of that context watches
// the connection); a loop of its own may call pump() and wait on
// connection_fd(). Tests install a model of their own with
// set_layered_windows().
//
// UI thread only. Handlers run inside pump() (or inside the model's calls).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/display.h"

namespace yonu::platform {

// What the program passes where the design names the module instance; no
// meaning here, kept so callers read the same.
using ModuleInstance = void*;

enum class LayeredMouse { Move, LeftDown, LeftUp, RightDown, RightUp, Wheel, Leave };

struct LayeredMouseEvent {
    LayeredMouse kind = LayeredMouse::Move;
    // Client pixels; for Wheel, screen pixels (as the system reports wheels).
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool shift = false;
    bool control = false;
    bool left_button = false;  // held during the event
    bool right_button = false;
    // Wheel: multiples of 120, positive when turned away from the user.
    std::int32_t wheel_delta = 0;
};

struct LayeredWindowHandler {
    std::function<void(LayeredMouseEvent const&)> on_mouse;
    // The screens changed (monitors, resolution or scale).
    std::function<void()> on_display_change;
};

struct LayeredWindowParams {
    std::string class_name;
    Rect rect;
    LayeredWindowHandler handler;
};

using HookId = std::uint64_t;

// What happens to a top-level window of any client (the program's windowed
// browsers, whose windows the engine makes): reported from pump().
struct WindowWatch {
    std::function<void()> on_configure;      // moved or resized
    std::function<void(bool shown)> on_map;  // shown or hidden
    std::function<void()> on_state;          // minimized, maximized or restored
    std::function<void()> on_destroyed;
    std::function<void()> on_display_change;
};

class LayeredWindowSystem {
public:
    virtual ~LayeredWindowSystem() = default;

    // Creates the window hidden; 0 on failure (last_error() tells why).
    virtual WindowId create(LayeredWindowParams params) = 0;
    virtual unsigned long last_error() const = 0;
    virtual void destroy(WindowId window) = 0;
    virtual bool exists(WindowId window) = 0;
    // Shows or hides without activating.
    virtual bool show(WindowId window, bool visible) = 0;
    virtual bool is_visible(WindowId window) = 0;
    // To the top of the always-on-top band.
    virtual bool raise_to_top(WindowId window) = 0;
    virtual std::optional<Rect> window_rect(WindowId window) = 0;
    // Moves and sizes the window. A layered window moved by other means (the
    // window helpers of display.h) is told its new rectangle this way too.
    virtual bool set_rect(WindowId window, Rect const& rect) = 0;
    virtual std::optional<Point> screen_to_client(WindowId window, Point screen) = 0;
    // Puts a frame on the screen at `pos` (screen pixels) with the frame's
    // size: `bgra` holds width x height premultiplied pixels, no row padding.
    virtual bool update(WindowId window, Point pos, std::int32_t width, std::int32_t height, void const* bgra) = 0;

    // Raises any top-level window and asks for it to get the focus (the
    // window manager decides); false when the window is unknown.
    virtual bool activate(WindowId window) = 0;
    // The window that has the user's focus (any application); 0 when none.
    virtual WindowId foreground_window() = 0;
    // True when `inner` is `outer` or lies inside it at any depth, as the
    // game's window lies inside Wine's virtual desktop (whose top-level
    // window is then the one in front); false when either is gone.
    virtual bool window_holds(WindowId outer, WindowId inner) = 0;
    // The first top-level window of that class (the class part of WM_CLASS
    // under X11); 0 when none.
    virtual WindowId find_window_by_class(std::string const& class_name) = 0;
    virtual std::string window_class(WindowId window) = 0;
    virtual std::string window_title(WindowId window) = 0;
    // Full path of the executable of the window's process; "" when unknown.
    virtual std::string window_process_image(WindowId window) = 0;
    // The window's process id; 0 when unknown.
    virtual std::uint32_t window_process_id(WindowId window) = 0;

    // Global watches; 0 when they cannot be installed. They report and never
    // swallow the input.
    virtual HookId add_button_hook(std::function<void(Point screen)> on_button_down) = 0;
    virtual HookId add_escape_hook(std::function<void()> on_escape_down) = 0;
    virtual void remove_hook(HookId hook) = 0;

    // Follows a top-level window; a second call replaces the watch. False
    // when the window is unknown.
    virtual bool watch_window(WindowId window, WindowWatch watch) = 0;
    virtual void unwatch_window(WindowId window) = 0;

    // Reads and dispatches the pending events (never blocks).
    virtual void pump() = 0;
    // A descriptor that becomes readable when events wait; -1 when none.
    virtual int connection_fd() = 0;
};

// The X11 layered windows on the named display ($DISPLAY when null);
// nullptr when it cannot be opened.
std::shared_ptr<LayeredWindowSystem> open_x11_layered_windows(char const* name = nullptr);

// The process's layered windows: the X11 ones when $DISPLAY opens, else a
// system on which every creation fails. Tests replace it; the previous one is
// returned.
std::shared_ptr<LayeredWindowSystem> layered_windows();
std::shared_ptr<LayeredWindowSystem> set_layered_windows(std::shared_ptr<LayeredWindowSystem> system);

}  // namespace yonu::platform
