#pragma once
// The program's own frameless top-level windows (the main window's host):
// created hidden with a window class, a title and a solid background, shown,
// hidden, maximised, brought forward; what happens to them reaches the
// owner as window messages (host_window_proc), and a button press where the
// owner's hit-test answers an edge starts the window manager's resize.
//
// Everything else about the window (rectangles, states, monitors) is read
// and set through current_display() with the window's id.
//
// The implementation is GTK 3 on X11 (platform/browser/host_window_gtk.cpp);
// tests install a model with set_host_windows(). UI thread only; messages
// are delivered while the UI loop iterates GLib's default context.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display.h"

namespace yonu::platform {

enum class HostMessage {
    Move,           // the window moved
    Size,           // resized or changed state (size_kind says which)
    ShowWindow,     // shown (shown = true) or hidden
    ExitSizeMove,   // a move or resize by the user ended
    DisplayChange,  // monitors or resolution changed
    DpiChanged,     // the program's or GTK's scale changed (suggested says where)
    Close,          // the user asked the window to close
    Destroy,        // the window is being destroyed
    Activate,       // the window gained or lost the focus
};

enum class SizeKind { Restored, Minimized, Maximized };

struct HostEvent {
    HostMessage message = HostMessage::Move;
    SizeKind size_kind = SizeKind::Restored;
    bool shown = false;
    // DpiChanged: the screen rectangle that keeps the window's size in page
    // pixels at the new scale; empty when its size is not the owner's to
    // change (maximised, minimised).
    Rect suggested{};
};

// Hit-test codes the owner answers (the values of the Windows codes).
inline constexpr int kHitClient = 1;

struct HostWindowParams {
    std::string class_name;
    std::string title;
    std::uint32_t background_rgb = 0;  // 0xRRGGBB
    Rect rect;
    std::function<void(WindowId, HostEvent const&)> proc;
    // Client point -> hit-test code (kHitClient or an edge code 10..17).
    std::function<int(WindowId, Point)> hit_test;
};

class HostWindows {
public:
    virtual ~HostWindows() = default;
    // Creates the window hidden; 0 on failure.
    virtual WindowId create(HostWindowParams params) = 0;
    virtual void destroy(WindowId window) = 0;
    virtual bool exists(WindowId window) = 0;
    virtual void show(WindowId window, ShowCommand command) = 0;
    // Raises it and gives it the focus.
    virtual void bring_to_front(WindowId window) = 0;
    virtual void set_min_size(WindowId window, int width, int height) = 0;
    // The window an embedded view is made in (its position and size follow
    // set_child_area); 0 when the window has none.
    virtual WindowId embed_parent(WindowId window) = 0;
    // Where the embedded view lies in the client area.
    virtual void set_child_area(WindowId window, Rect const& client_rect) = 0;
};

HostWindows& host_windows();
std::shared_ptr<HostWindows> set_host_windows(std::shared_ptr<HostWindows> windows);

// A message box or a dialog shown before the program's own windows exist:
// true when a display could be opened and the box was shown (modal). It
// closes when the user answers or, checked a few times a second, `quit`
// says so (a quit signal arrived).
bool show_startup_error_box(std::string const& caption, std::string const& text,
                            std::function<bool()> const& quit = nullptr);

}  // namespace yonu::platform
