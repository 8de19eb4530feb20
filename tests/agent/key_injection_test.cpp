// "tecla" on the test display: a window shaped as Wine makes the game's
// (no title, class the lower-case executable name) is found by the program's
// one game-window finder and receives control down, F5 down, F5 up, control up.
#include <gtest/gtest.h>
#include <unistd.h>
// After gtest: Xlib's macros (None, Bool) would break its templates.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

#include "desktop/agent/agent_commands.h"
#include "desktop/browser/layered_cef.h"
#include "util/fake_clock.h"

namespace yonu {
namespace {

Window map_window(Display* dpy, char const* wm_class, long pid) {
    Window const w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>(wm_class), const_cast<char*>(wm_class)};
    XSetClassHint(dpy, w, &hint);
    if (pid)
        XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(&pid), 1);
    XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(dpy, w);
    for (XEvent ev;;) {
        XWindowEvent(dpy, w, StructureNotifyMask, &ev);
        if (ev.type == MapNotify) break;
    }
    return w;
}

// Key events that reach `w` within `wait`.
int keys_reaching(Display* dpy, Window w, std::chrono::milliseconds wait) {
    int keys = 0;
    auto const until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        XEvent ev;
        while (XCheckWindowEvent(dpy, w, KeyPressMask | KeyReleaseMask, &ev)) ++keys;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return keys;
}

TEST(AgentKeyPress, WineShapedGameWindowReceivesTheBatches) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) GTEST_SKIP() << "no display";
    detail::forget_lol_hwnd();
    EXPECT_EQ(pressionar_tecla("CTRL+F5"), "O jogo não está aberto");

    Window const w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 320, 200, 0, 0, 0);
    XClassHint hint{const_cast<char*>("league of legends.exe"), const_cast<char*>("league of legends.exe")};
    XSetClassHint(dpy, w, &hint);
    long const pid = getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(&pid), 1);
    XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(dpy, w);
    for (XEvent ev;;) {
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify) break;
    }
    // What a window manager does when the game is activated.
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);

    set_agent_clock(std::make_shared<testing::FakeClock>());
    EXPECT_EQ(pressionar_tecla("CTRL+F25"), "Tecla desconhecida: CTRL+F25");
    EXPECT_EQ(pressionar_tecla("CTRL+F5"), "");
    set_agent_clock(nullptr);

    std::vector<std::pair<int, KeySym>> got;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 4 && std::chrono::steady_clock::now() < until) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == KeyPress || ev.type == KeyRelease)
                got.emplace_back(ev.type, XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(ev.xkey.keycode), 0, 0));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::pair<int, KeySym>> const want = {
        {KeyPress, XK_Control_L}, {KeyPress, XK_F5}, {KeyRelease, XK_F5}, {KeyRelease, XK_Control_L}};
    EXPECT_EQ(got, want);
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    detail::forget_lol_hwnd();
}

// The window manager refused the activation (here there is none): the
// player's chat keeps the focus and must not get the key.
TEST(AgentKeyPress, NoKeyReachesAnotherWindowThatKeepsTheFocus) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no display";
    detail::forget_lol_hwnd();
    Window const game = map_window(dpy, "league of legends.exe", getpid());
    Window const chat = map_window(dpy, "chat", getpid() + 100000);
    XSetInputFocus(dpy, chat, RevertToParent, CurrentTime);
    XSync(dpy, False);

    set_agent_clock(std::make_shared<testing::FakeClock>());
    EXPECT_EQ(pressionar_tecla("CTRL+F5"), "O jogo não está em primeiro plano");
    EXPECT_EQ(keys_reaching(dpy, chat, std::chrono::milliseconds(500)), 0);
    EXPECT_EQ(keys_reaching(dpy, game, std::chrono::milliseconds(10)), 0);

    // The game's focus given back: the key goes to the game alone.
    XSetInputFocus(dpy, game, RevertToParent, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(pressionar_tecla("CTRL+F5"), "");
    EXPECT_EQ(keys_reaching(dpy, game, std::chrono::milliseconds(500)), 4);
    EXPECT_EQ(keys_reaching(dpy, chat, std::chrono::milliseconds(10)), 0);
    set_agent_clock(nullptr);

    XDestroyWindow(dpy, chat);
    XDestroyWindow(dpy, game);
    XCloseDisplay(dpy);
    detail::forget_lol_hwnd();
}

}  // namespace
}  // namespace yonu
