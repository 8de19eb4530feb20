#pragma once
// The game window's picture, read straight from the X server on the calling
// thread (no GL: it works on Xvfb and on virtual machines). Both recorders
// take the game through it: the engine's capture and the FFmpeg fallback, so
// that both record the same picture by the same rules.
//
// Where the X server has the Composite extension, the window's own picture
// is read from its off-screen pixmap: a window, a menu or a notification
// laid over the game, or another program's pointer, never gets in. Without
// it the window's place is cut out of the screen, and whatever lies over the
// window is taken with it (the log says so; a caller that must never record
// another window asks has_composite() and refuses). Either way the picture
// is the window's whole client area, and there is none while the window is
// missing, minimised or unmapped; the window is searched for again four
// times a second while it is missing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/display.h"
#include "platform/game_window.h"

namespace yonu::platform {

class WindowGrabber {
public:
    enum class Level { Info, Warning };
    using Log = std::function<void(Level, std::string const&)>;

    explicit WindowGrabber(Log log = {});
    ~WindowGrabber();
    WindowGrabber(WindowGrabber const&) = delete;
    WindowGrabber& operator=(WindowGrabber const&) = delete;

    // Connects to $DISPLAY; false when the X server cannot share images with
    // this process. Logs which way the window is read.
    bool open(bool with_cursor);
    // Whether the window's own picture is read (X Composite); the reason when not.
    bool has_composite() const;
    std::string no_composite_why() const;

    // Another window to look for (the one found so far is let go).
    void set_spec(GameWindowSpec const& spec);
    // Only a window of this process is ever taken, also when the game's
    // window is made anew (0: any window that matches the game window's description). X gives the ids of
    // closed windows to new ones, of any program.
    void set_process(std::uint32_t pid);
    // Starts from a window the caller found (it must be of the process set).
    void follow(GameWindow const& window);
    void set_cursor(bool on);
    // The screen the cut-out-of-the-screen way reads (default: none).
    void set_display(std::shared_ptr<Display> display);

    // One picture at `now_ns` (any steady clock in nanoseconds, for the
    // search's pace): true when there is one, w x h pixels in blue, green,
    // red and a spare byte at pixels(), line() bytes a row.
    bool take(std::uint64_t now_ns, int& w, int& h);
    std::uint8_t const* pixels() const;
    std::uint32_t line() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A w x h picture laid into a dst_w x dst_h one (both four bytes a pixel) by
// the rule both recorders keep when the game's window changes size after
// the start: at the top left, black to the right and below; a picture
// larger than the frame is scaled down to fit inside it, its shape kept.
void fit_picture(std::uint8_t const* src, std::uint32_t src_line, int w, int h, std::uint8_t* dst,
                 std::uint32_t dst_line, int dst_w, int dst_h);

}  // namespace yonu::platform
