#pragma once
// An X window titled and classed like the game's client, for the tests that
// record it. Kept apart from the tests because Xlib's macros clash with them.
namespace yonu::test {

class GameWindow {
public:
    GameWindow() = default;
    ~GameWindow();
    GameWindow(GameWindow const&) = delete;
    GameWindow& operator=(GameWindow const&) = delete;
    // Opens $DISPLAY and maps the window; false without a display.
    bool open();

private:
    void* dpy_ = nullptr;
    unsigned long win_ = 0;
};

}  // namespace yonu::test
