#pragma once
// An X window titled and classed like the game's client (or, given other
// names, like any other application's), for the tests that record it or
// focus it. Kept apart from the tests because Xlib's macros clash with them.
namespace yonu::test {

class GameWindow {
public:
    GameWindow() = default;
    ~GameWindow();
    GameWindow(GameWindow const&) = delete;
    GameWindow& operator=(GameWindow const&) = delete;
    // Opens $DISPLAY and maps the window; false without a display.
    bool open(char const* title = "League of Legends (TM) Client", char const* res_name = "League of Legends.exe",
              char const* res_class = "RiotWindowClass");
    // The X window id (0 before open).
    unsigned long window() const { return win_; }

private:
    void* dpy_ = nullptr;
    unsigned long win_ = 0;
};

}  // namespace yonu::test
