#pragma once
// An X server of a test's own, a window manager on it, and what the screen
// shows of a window: for the tests that look at windows as the user sees them.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "util/own_x_server.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace yonu::testing {

// Starts an Xvfb (1920 x 1080 unless `screen` says otherwise, as
// "WxHxDEPTH") and makes it the process's display; false when it does not
// start. The engine keeps its connection until the process ends: the server
// ends by itself once its last client has gone, or with the test.
inline bool start_xvfb(platform::ChildProcess& server, std::string& name, char const* screen = "1920x1080x24") {
    name = start_own_x_server(server, screen);
    return !name.empty();
}

// Waits (up to 60 s) until a window manager has taken the screen.
inline bool window_manager_runs(::Display* dpy) {
    Atom const check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    for (int i = 0; i < 6000; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        bool found = false;
        if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                               &data) == Success &&
            data) {
            found = n == 1;
            XFree(data);
        }
        if (found) return true;
        usleep(10000);
    }
    return false;
}

// Starts openbox on `name` and waits until it has taken the screen.
inline bool start_openbox(platform::ChildProcess& wm, std::string const& name, ::Display* dpy) {
    platform::SpawnOptions o;
    o.argv = {"openbox", "--sm-disable"};
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    o.env = {{"DISPLAY", name}};
    return wm.start(o) && window_manager_runs(dpy);
}

// Starts GNOME's mutter or KDE's kwin_x11 on `name` as its desktop starts it:
// a session bus (`bus`) and a home of its own under `dir`. KWin's compositing
// needs OpenGL that Xvfb lacks: it runs without, as where KDE turned it off.
inline bool start_desktop_window_manager(std::string const& which, platform::ChildProcess& wm,
                                         platform::ChildProcess& bus, std::string const& dir, std::string const& name,
                                         ::Display* dpy) {
    std::string const home = dir + "/home", runtime = dir + "/runtime";
    std::error_code ec;
    std::filesystem::create_directories(home + "/.config", ec);
    std::filesystem::create_directories(runtime, ec);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
    if (ec) return false;
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", name},
                                                            {"HOME", home},
                                                            {"XDG_CONFIG_HOME", home + "/.config"},
                                                            {"XDG_RUNTIME_DIR", runtime},
                                                            {"WAYLAND_DISPLAY", ""},
                                                            {"NO_AT_BRIDGE", "1"},
                                                            {"GTK_A11Y", "none"}};
    platform::SpawnOptions b;
    b.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    b.search_path = true;
    b.env = env;
    b.stdout_mode = platform::StreamMode::Pipe;
    b.stderr_mode = platform::StreamMode::Null;
    std::string address;
    if (!bus.start(b) || bus.read_stdout_line(address, std::chrono::seconds(30)) != platform::PipeRead::Data ||
        address.empty())
        return false;
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
    platform::SpawnOptions o;
    if (which == "mutter") {
        o.argv = {"mutter", "--x11", "--replace", "--sm-disable"};
    } else {
        o.argv = {"kwin_x11", "--replace"};
        env.emplace_back("KWIN_COMPOSE", "N");
        env.emplace_back("QT_QPA_PLATFORM", "xcb");
    }
    o.search_path = true;
    o.env = env;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    return wm.start(o) && window_manager_runs(dpy);
}

// The share of a window's pixels, as the screen shows them, within a few
// steps of `rgb` in each channel; 0 while it is not viewable.
inline double share_of_colour(::Display* dpy, Window w, std::uint32_t rgb) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 1 || a.height < 1) return 0;
    XImage* img =
        XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return 0;
    long hits = 0;
    std::uint32_t const want[3] = {(rgb >> 16) & 255u, (rgb >> 8) & 255u, rgb & 255u};
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            unsigned long const p = XGetPixel(img, x, y);
            std::uint32_t const got[3] = {static_cast<std::uint32_t>((p >> 16) & 255u),
                                          static_cast<std::uint32_t>((p >> 8) & 255u),
                                          static_cast<std::uint32_t>(p & 255u)};
            bool near = true;
            for (int k = 0; k < 3; ++k) near = near && (got[k] > want[k] ? got[k] - want[k] : want[k] - got[k]) <= 8;
            hits += near ? 1 : 0;
        }
    }
    XDestroyImage(img);
    return static_cast<double>(hits) / (static_cast<double>(a.width) * a.height);
}

}  // namespace yonu::testing
