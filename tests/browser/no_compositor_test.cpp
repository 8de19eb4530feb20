// A layered window on the real engine over a coloured window of another
// application, on an X server of the test's own: without a compositing
// manager the page's transparent parts show the window below, not black;
// with one (started while the page is up) they still do, its painted parts
// show their colour throughout, and when it goes the shape follows again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser/child_stop.h"
#include "browser/webkit_harness.h"
#include "desktop/browser/layered_cef.h"
#include "platform/child_process.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"
#include "util/own_x_server.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
using namespace std::chrono_literals;
using testing::PageServer;
using testing::stop_child;

struct Rgb {
    int r = -1, g = -1, b = -1;
};

// What the screen shows at (x, y).
Rgb screen_pixel(::Display* dpy, int x, int y) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {};
    unsigned long const p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
}

bool near(Rgb a, int r, int g, int b) {
    return std::abs(a.r - r) < 40 && std::abs(a.g - g) < 40 && std::abs(a.b - b) < 40;
}

TEST(NoCompositor, TransparentPartsOfAPageShowTheWindowBelowWithAndWithoutACompositor) {
    pl::ChildProcess server;
    std::string const name = testing::start_own_x_server(server, "1280x720x24");
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    ::Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(dpy, nullptr);
    Atom const cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    ASSERT_EQ(XGetSelectionOwner(dpy, cm), static_cast<Window>(None));

    // Another application's window, all blue, under where the page goes.
    Window const below = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 100, 100, 600, 400, 0, 0, 0x0000ff);
    XMapWindow(dpy, below);
    XSync(dpy, False);

    PageServer pages;
    pages.add("/page", R"(<!doctype html><html><head><style>
        html, body { margin: 0; background: transparent; }
        #box { position: absolute; left: 0; top: 0; width: 100px; height: 100px; background: rgb(0, 200, 0); }
        </style></head><body><div id="box"></div></body></html>)");
    std::string const log = (fs::temp_directory_path() / ("yonu-nocm-" + std::to_string(getpid()) + ".log")).string();
    ASSERT_TRUE(testing::start_engine({pages.origin()}, log));
    auto previous = pl::set_layered_windows(pl::open_x11_layered_windows());
    (void)pl::ui_timers();

    LayeredCefWindow w;
    LayeredCefConfig cfg;
    cfg.class_name = L"YonuNoCompositorTest";
    cfg.url = pages.origin() + "/page";
    cfg.width_dip = 300;
    cfg.height_dip = 200;
    cfg.x = 200;
    cfg.y = 150;
    cfg.scale = 1.0f;
    ASSERT_TRUE(w.show(nullptr, cfg));

    // The box at (220, 170) in green, the clear part at (420, 300) in the
    // blue of the window below.
    auto shows = [&](char const* when) {
        bool const ok = testing::pump_until(
            [&] {
                XSync(dpy, False);
                return near(screen_pixel(dpy, 220, 170), 0, 200, 0) && near(screen_pixel(dpy, 420, 300), 0, 0, 255);
            },
            15s);
        Rgb const box = screen_pixel(dpy, 220, 170), clear = screen_pixel(dpy, 420, 300);
        EXPECT_TRUE(ok) << when << ": the box shows " << box.r << "," << box.g << "," << box.b << ", the clear part "
                        << clear.r << "," << clear.g << "," << clear.b;
    };
    ASSERT_TRUE(testing::pump_until([&] { return w.first_paint_logged; }, 20s));
    shows("without a compositor");

    pl::ChildProcess compositor;
    pl::SpawnOptions c;
    c.argv = {"xcompmgr"};
    c.search_path = true;
    c.stdout_mode = c.stderr_mode = pl::StreamMode::Null;
    ASSERT_TRUE(compositor.start(c));
    ASSERT_TRUE(testing::pump_until([&] { return XGetSelectionOwner(dpy, cm) != None; }, 10s));
    shows("with a compositor");

    stop_child(compositor);
    ASSERT_TRUE(testing::pump_until([&] { return XGetSelectionOwner(dpy, cm) == None; }, 10s));
    shows("once the compositor has gone");

    w.hide();
    pl::set_layered_windows(previous);
    testing::pump_until([] { return pl::web::browser_count() == 0; }, 5s);
    pl::web::shutdown();
    XCloseDisplay(dpy);
    std::error_code ec;
    fs::remove(log, ec);
}

}  // namespace
}  // namespace yonu
