#include "recording/game_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace yonu::test {

bool GameWindow::open(char const* title, char const* res_name, char const* res_class) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    dpy_ = d;
    int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 40, 30, 640, 360, 0, 0, WhitePixel(d, screen));
    win_ = w;
    XStoreName(d, w, title);
    XClassHint hint;
    hint.res_name = const_cast<char*>(res_name);
    hint.res_class = const_cast<char*>(res_class);
    XSetClassHint(d, w, &hint);
    XMapRaised(d, w);
    XSync(d, False);
    return true;
}

GameWindow::~GameWindow() {
    auto* d = static_cast<Display*>(dpy_);
    if (!d) return;
    if (win_) XDestroyWindow(d, win_);
    XCloseDisplay(d);
}

}  // namespace yonu::test
