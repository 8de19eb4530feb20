#include "recording/game_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace yonu::test {

bool GameWindow::open() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    dpy_ = d;
    int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 40, 30, 640, 360, 0, 0, WhitePixel(d, screen));
    win_ = w;
    XStoreName(d, w, "League of Legends (TM) Client");
    XClassHint hint;
    char res_name[] = "League of Legends.exe";
    char res_class[] = "RiotWindowClass";
    hint.res_name = res_name;
    hint.res_class = res_class;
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
