// A layered window on the real engine and the real X server: the page's
// pixels appear on the screen at the window's place, its transparent parts
// show what lies below (with a compositing manager running), only its
// painted pixels take the pointer, a click reaches the page, and events and
// page commands travel both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "browser/webkit_harness.h"
#include "desktop/browser/champ_select_window.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/browser/tray.h"
#include "platform/child_process.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"

#include <glib.h>

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
using testing::PageServer;

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb pixel(::Display* dpy, int x, int y) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!img) return {-1, -1, -1};
    unsigned long const p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 255), static_cast<int>((p >> 8) & 255), static_cast<int>(p & 255)};
}

bool has_compositor(::Display* dpy) {
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != None;
}

// Runs the program's loop: iterations of the main context, where the
// engine, the layered windows' events and the UI timers all live.
bool pump_all(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    (void)platform::ui_timers();  // as the program's windows do before the loop runs
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        platform::web::wait_for_work(10);
    }
    return done();
}

TEST(LayeredScreen, APageShowsOnTheScreenAndTakesInputWherePainted) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) GTEST_SKIP() << "the X display does not open";

    // A compositing manager blends the window's alpha; start one when the
    // display has none.
    platform::ChildProcess compositor;
    if (!has_compositor(dpy)) {
        platform::SpawnOptions o;
        o.argv = {"xcompmgr"};
        o.search_path = true;
        o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
        if (compositor.start(o)) {
            for (int i = 0; i < 100 && !has_compositor(dpy); ++i) usleep(20000);
        }
    }
    bool const composited = has_compositor(dpy);

    PageServer server;
    server.add("/layered", R"(<!doctype html><html><head><style>
        html, body { margin: 0; background: transparent; }
        #box { position: absolute; left: 0; top: 0; width: 100px; height: 100px; background: rgb(255, 0, 0); }
        </style></head><body><div id="box"></div><script>
        window.addEventListener('yonu:ping', e => yonu.saveSettings(JSON.stringify({got: e.detail})));
        document.getElementById('box').addEventListener('click', e => yonu.saveSettings('clicked ' + e.clientX + ',' + e.clientY));
        </script></body></html>)");
    std::string const log =
        (fs::temp_directory_path() / ("yonu-layered-screen-" + std::to_string(getpid()) + ".log")).string();
    ASSERT_TRUE(testing::start_engine({server.origin()}, log));

    std::vector<std::pair<std::string, std::string>> got;
    set_layered_ipc_forward([&](std::string const& n, std::string const& p) { got.emplace_back(n, p); });

    int const x = 300, y = 200;
    Rgb const below_opaque = pixel(dpy, x + 20, y + 20);
    Rgb const below_clear = pixel(dpy, x + 250, y + 150);

    LayeredCefWindow w;
    LayeredCefConfig cfg;
    cfg.class_name = L"YonuLayeredScreenTest";
    cfg.url = server.origin() + "/layered";
    cfg.width_dip = 300;
    cfg.height_dip = 200;
    cfg.x = x;
    cfg.y = y;
    cfg.scale = 1.0f;
    cfg.interactive = true;
    ASSERT_TRUE(w.show(nullptr, cfg));

    auto red_on_screen = [&] {
        XSync(dpy, False);
        Rgb const p = pixel(dpy, x + 20, y + 20);
        return p.r > 200 && p.g < 60 && p.b < 60;
    };
    ASSERT_TRUE(pump_all([&] { return w.first_paint_logged && red_on_screen(); }))
        << "screen shows " << pixel(dpy, x + 20, y + 20).r << "," << pixel(dpy, x + 20, y + 20).g << ","
        << pixel(dpy, x + 20, y + 20).b << " (before: " << below_opaque.r << "," << below_opaque.g << ","
        << below_opaque.b << ")";
    EXPECT_EQ(w.px_width(), 300);

    if (composited) {
        Rgb const clear = pixel(dpy, x + 250, y + 150);
        EXPECT_EQ(clear.r, below_clear.r);
        EXPECT_EQ(clear.g, below_clear.g);
        EXPECT_EQ(clear.b, below_clear.b);
    }

    // Only the painted square takes the pointer.
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, static_cast<Window>(w.hwnd), ShapeInput, &count, &ordering);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(rects[0].x, 0);
    EXPECT_EQ(rects[0].y, 0);
    EXPECT_EQ(rects[0].width, 100);
    EXPECT_EQ(rects[0].height, 100);
    XFree(rects);

    // An event reaches the page, which answers through the bridge.
    w.send_to_renderer("ping", R"({"n":1})");
    ASSERT_TRUE(pump_all([&] { return !got.empty(); }));
    EXPECT_EQ(got[0].first, "saveSettings");
    EXPECT_EQ(got[0].second, R"({"got":{"n":1}})");

    // A click on the square reaches the page at the same place.
    platform::ChildProcess click;
    platform::SpawnOptions o;
    o.argv = {"xdotool", "mousemove", std::to_string(x + 40), std::to_string(y + 30), "click", "1"};
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    if (click.start(o)) {
        click.wait_for(std::chrono::seconds(10));
        EXPECT_TRUE(pump_all([&] { return got.size() >= 2; }, std::chrono::seconds(10)));
        if (got.size() >= 2) {
            EXPECT_EQ(got[1].second, "clicked 40,30");
        }
    }

    w.hide();
    set_layered_ipc_forward(nullptr);
    pump_all([] { return platform::web::browser_count() == 0; }, std::chrono::seconds(5));
    platform::web::shutdown();
    if (compositor.started()) {
        compositor.terminate();
        compositor.wait_for(std::chrono::seconds(5));
    }
    XCloseDisplay(dpy);
    std::error_code ec;
    fs::remove(log, ec);
}

TEST(LayeredScreen, TheChampSelectWindowDocksOnTheRealDesktop) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    PageServer server;
    server.add("/champ-select/compact", R"(<!doctype html><html><body style="background:#123">
        <script>window.addEventListener('yonu:champSelect', e => yonu.saveSettings(JSON.stringify(e.detail)));</script>
        </body></html>)");
    std::string const log =
        (fs::temp_directory_path() / ("yonu-champ-select-" + std::to_string(getpid()) + ".log")).string();
    ASSERT_TRUE(testing::start_engine({server.origin()}, log));

    std::vector<std::pair<std::string, std::string>> got;
    champ_select_window::set_ipc_forward([&](std::string const& n, std::string const& p) { got.emplace_back(n, p); });
    ASSERT_TRUE(champ_select_window::show(nullptr, server.origin() + "/champ-select/compact?source=desktop"));
    auto* w = champ_select_window::window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(pump_all([&] { return w->browser_ready && w->hwnd != 0; }));
    auto display = platform::current_display();
    EXPECT_TRUE(pump_all([&] { return display->window_rect(w->hwnd) == w->dock_rect(); }, std::chrono::seconds(5)))
        << "window at " << display->window_rect(w->hwnd).value_or(platform::Rect{}).left;
    EXPECT_TRUE(champ_select_window::is_visible());

    // The page is up when an event sent now comes back through the bridge.
    EXPECT_TRUE(pump_all([&] {
        champ_select_window::send_to_renderer("champSelect", R"({"fase":"pick"})");
        for (int i = 0; i < 10; ++i) platform::web::wait_for_work(10);
        return !got.empty();
    }));
    if (!got.empty()) {
        EXPECT_EQ(got[0].second, R"({"fase":"pick"})");
    }

    champ_select_window::hide();
    EXPECT_TRUE(pump_all([] { return !champ_select_window::is_visible(); }, std::chrono::seconds(5)));
    champ_select_window::destroy();
    champ_select_window::set_ipc_forward(nullptr);
    pump_all([] { return platform::web::browser_count() == 0; }, std::chrono::seconds(5));
    platform::web::shutdown();
    std::error_code ec;
    fs::remove(log, ec);
}

TEST(LayeredScreen, TheGameWindowAndTheFocusAreSeenOnTheRealDesktop) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) GTEST_SKIP() << "the X display does not open";
    auto sys = platform::open_x11_layered_windows();
    ASSERT_NE(sys, nullptr);

    // A window that looks like the game's: its class, title and process.
    Window game = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint;
    char name[] = "League of Legends.exe";
    char cls[] = "RiotWindowClass";
    hint.res_name = name;
    hint.res_class = cls;
    XSetClassHint(dpy, game, &hint);
    XStoreName(dpy, game, "League of Legends (TM) Client");
    unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(dpy, game, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(dpy, game);
    XSync(dpy, False);

    EXPECT_EQ(sys->find_window_by_class("RiotWindowClass"), static_cast<platform::WindowId>(game));
    EXPECT_EQ(sys->window_class(game), "RiotWindowClass");
    EXPECT_EQ(sys->window_title(game), "League of Legends (TM) Client");
    EXPECT_EQ(sys->window_process_id(game), static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(fs::path(sys->window_process_image(game)).filename(), "browser_layered_screen_test");

    // Without a window manager the input focus tells the foreground.
    for (int i = 0; i < 50; ++i) {
        XSetInputFocus(dpy, game, RevertToPointerRoot, CurrentTime);
        XSync(dpy, False);
        if (sys->foreground_window() == game) break;
        usleep(10000);
    }
    EXPECT_EQ(sys->foreground_window(), static_cast<platform::WindowId>(game));

    // A window that is gone is simply not found; nothing fails.
    XDestroyWindow(dpy, game);
    XSync(dpy, False);
    EXPECT_EQ(sys->find_window_by_class("RiotWindowClass"), 0u);
    EXPECT_EQ(sys->window_class(game), "");
    EXPECT_EQ(sys->window_process_id(game), 0u);
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(dpy);
}

// No window manager runs here: a game that raises its own window covers the
// overlay until the overlay's next focus tick puts it back on top.
TEST(LayeredScreen, TheOverlayGoesBackAboveAGameThatRaisesItself) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) GTEST_SKIP() << "the X display does not open";
    auto sys = platform::open_x11_layered_windows();
    ASSERT_NE(sys, nullptr);
    auto previous = platform::set_layered_windows(sys);
    detail::forget_lol_hwnd();

    Window game = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, 0, 0);
    XClassHint hint;
    char name[] = "League of Legends.exe";
    char cls[] = "RiotWindowClass";
    hint.res_name = name;
    hint.res_class = cls;
    XSetClassHint(dpy, game, &hint);
    XStoreName(dpy, game, "League of Legends (TM) Client");
    XMapWindow(dpy, game);
    XSync(dpy, False);
    for (int i = 0; i < 50 && sys->foreground_window() != game; ++i) {
        XSetInputFocus(dpy, game, RevertToPointerRoot, CurrentTime);
        XSync(dpy, False);
        usleep(10000);
    }
    ASSERT_EQ(sys->foreground_window(), static_cast<platform::WindowId>(game));

    // The root's children, bottom first, as the server stacks them.
    auto above = [&](Window a, Window b) {
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        int ia = -1, ib = -1;
        if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &children, &n)) {
            for (unsigned i = 0; i < n; ++i) {
                if (children[i] == a) ia = static_cast<int>(i);
                if (children[i] == b) ib = static_cast<int>(i);
            }
            if (children) XFree(children);
        }
        return ia >= 0 && ib >= 0 && ia > ib;
    };
    auto until = [&](std::function<bool()> const& done) {
        for (int i = 0; i < 100 && !done(); ++i) usleep(10000);
        return done();
    };
    {
        LayeredCefWindow w;
        platform::LayeredWindowParams params;
        params.rect = {0, 0, 300, 380};
        params.class_name = "YonuOverlay";
        w.hwnd = sys->create(params);
        ASSERT_NE(w.hwnd, 0u);
        w.cfg.follow_game = true;
        w.game_foreground = true;
        sys->show(w.hwnd, true);
        auto const overlay = static_cast<Window>(w.hwnd);
        ASSERT_TRUE(until([&] { return above(overlay, game); }));

        XRaiseWindow(dpy, game);
        XSync(dpy, False);
        ASSERT_TRUE(above(game, overlay));
        w.focus_timer_proc();
        EXPECT_TRUE(until([&] { return above(overlay, game); }));
        EXPECT_TRUE(sys->is_visible(w.hwnd));
    }
    platform::set_layered_windows(previous);
    detail::forget_lol_hwnd();
    XDestroyWindow(dpy, game);
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XCloseDisplay(dpy);
}

TEST(LayeredScreen, GlobalWatchesSeeClicksAndEscapeAnywhere) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    auto sys = platform::open_x11_layered_windows();
    ASSERT_NE(sys, nullptr);
    std::vector<platform::Point> clicks;
    int escapes = 0;
    auto button = sys->add_button_hook([&](platform::Point p) { clicks.push_back(p); });
    auto escape = sys->add_escape_hook([&] { ++escapes; });
    ASSERT_NE(button, 0u);
    ASSERT_NE(escape, 0u);
    auto run = [](std::vector<std::string> argv) {
        platform::ChildProcess c;
        platform::SpawnOptions o;
        o.argv = std::move(argv);
        o.search_path = true;
        o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
        if (c.start(o)) c.wait_for(std::chrono::seconds(10));
    };
    auto until = [&](std::function<bool()> const& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            sys->pump();
            usleep(10000);
        }
        return done();
    };
    run({"xdotool", "mousemove", "123", "456", "click", "3"});
    ASSERT_TRUE(until([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks[0], (platform::Point{123, 456}));
    run({"xdotool", "key", "Escape"});
    EXPECT_TRUE(until([&] { return escapes > 0; }));
    run({"xdotool", "key", "a"});
    sys->remove_hook(button);
    sys->remove_hook(escape);
    run({"xdotool", "click", "1", "key", "Escape"});
    for (int i = 0; i < 20; ++i) {
        sys->pump();
        usleep(5000);
    }
    EXPECT_EQ(clicks.size(), 1u);
    EXPECT_EQ(escapes, 1);
}

// A minimal system tray of the kind desktops run: owns the tray selection,
// announces itself, and embeds the icons that ask to dock.
class FakeSystemTray {
public:
    explicit FakeSystemTray(::Display* dpy) : dpy_(dpy) {
        Window root = DefaultRootWindow(dpy_);
        XSetWindowAttributes a{};
        a.background_pixel = 0x303030;
        tray_ = XCreateWindow(dpy_, root, 1600, 1050, 300, 30, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWBackPixel, &a);
        XMapWindow(dpy_, tray_);
        Atom sel = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
        XSetSelectionOwner(dpy_, sel, tray_, CurrentTime);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = root;
        ev.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = CurrentTime;
        ev.xclient.data.l[1] = static_cast<long>(sel);
        ev.xclient.data.l[2] = static_cast<long>(tray_);
        XSendEvent(dpy_, root, False, StructureNotifyMask, &ev);
        XFlush(dpy_);
    }
    ~FakeSystemTray() {
        XDestroyWindow(dpy_, tray_);
        XFlush(dpy_);
    }
    // Handles the dock requests that came in; true once an icon is docked.
    bool pump() {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            if (ev.type == ClientMessage &&
                ev.xclient.message_type == XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False) &&
                ev.xclient.data.l[1] == 0) {
                Window icon = static_cast<Window>(ev.xclient.data.l[2]);
                XReparentWindow(dpy_, icon, tray_, 10, 3);
                XResizeWindow(dpy_, icon, 24, 24);
                XMapWindow(dpy_, icon);
                XEvent n{};
                n.xclient.type = ClientMessage;
                n.xclient.window = icon;
                n.xclient.message_type = XInternAtom(dpy_, "_XEMBED", False);
                n.xclient.format = 32;
                n.xclient.data.l[0] = CurrentTime;
                n.xclient.data.l[1] = 0;  // embedded notify
                n.xclient.data.l[3] = static_cast<long>(tray_);
                XSendEvent(dpy_, icon, False, NoEventMask, &n);
                XFlush(dpy_);
                docked_ = true;
            }
        }
        return docked_;
    }

private:
    ::Display* dpy_;
    Window tray_ = 0;
    bool docked_ = false;
};

// Another client's grab (a game holding the pointer and the keyboard) must
// not hide the clicks and Escape that close the tray panel. The grab would
// steal input from tests sharing the session's display, so this one runs an
// X server of its own.
TEST(LayeredScreen, GlobalWatchesSeeInputWhileAnotherClientHoldsAGrab) {
    platform::ChildProcess server;
    platform::SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    o.search_path = true;
    o.stdout_mode = platform::StreamMode::Pipe;
    o.stderr_mode = platform::StreamMode::Null;
    if (!server.start(o)) GTEST_SKIP() << "Xvfb does not start";
    std::string number;
    auto const read = server.read_stdout_line(number, std::chrono::seconds(10));
    if (read != platform::PipeRead::Data || number.empty()) {
        server.kill();
        server.wait_for(std::chrono::seconds(5));
        GTEST_SKIP() << "Xvfb gave no display number";
    }
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    std::string const name = ":" + number;
    {
        auto sys = platform::open_x11_layered_windows(name.c_str());
        ASSERT_NE(sys, nullptr);
        int clicks = 0, escapes = 0;
        auto button = sys->add_button_hook([&](platform::Point) { ++clicks; });
        auto escape = sys->add_escape_hook([&] { ++escapes; });
        ASSERT_NE(button, 0u);
        ASSERT_NE(escape, 0u);
        ::Display* other = XOpenDisplay(name.c_str());
        ASSERT_NE(other, nullptr);
        Window const root = DefaultRootWindow(other);
        ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
        ASSERT_EQ(
            XGrabPointer(other, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
            GrabSuccess);
        XSync(other, False);
        platform::ChildProcess input;
        platform::SpawnOptions io;
        io.argv = {"xdotool", "key", "Escape", "click", "1"};
        io.search_path = true;
        io.stdout_mode = io.stderr_mode = platform::StreamMode::Null;
        io.env = {{"DISPLAY", name}};
        if (input.start(io)) input.wait_for(std::chrono::seconds(10));
        for (int i = 0; i < 500 && (clicks == 0 || escapes == 0); ++i) {
            sys->pump();
            usleep(10000);
        }
        EXPECT_EQ(escapes, 1);
        EXPECT_EQ(clicks, 1);
        sys->remove_hook(button);
        sys->remove_hook(escape);
        XCloseDisplay(other);
    }
    server.terminate();
    server.wait_for(std::chrono::seconds(5));
}

TEST(LayeredScreen, TheTrayIconDocksInTheDesktopsTrayAndTakesClicks) {
    char const* display_name = std::getenv("DISPLAY");
    if (!display_name || !*display_name) GTEST_SKIP() << "no X display";
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) GTEST_SKIP() << "the X display does not open";
    if (XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False)) != None) {
        XCloseDisplay(dpy);
        GTEST_SKIP() << "the desktop already runs a tray";
    }
    // The X tray alone: no status-notifier tray on a session bus.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
    auto pump = [&](FakeSystemTray& tray, std::function<bool()> const& done) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            tray.pump();
            while (g_main_context_iteration(nullptr, FALSE)) {}
            if (done()) return true;
            usleep(5000);
        }
        return done();
    };
    {
        FakeSystemTray tray(dpy);
        std::vector<TrayClick> clicks;
        SystemTray icon;
        ASSERT_TRUE(icon.initialize(nullptr, [](TrayMenuId) {}));
        EXPECT_EQ(icon.host, platform::TrayHost::Legacy);
        icon.on_click = [&](TrayClick c) { clicks.push_back(c); };
        platform::Rect r;
        ASSERT_TRUE(pump(tray, [&] { return icon.icon_rect(&r); })) << "the icon never docked";
        EXPECT_GE(r.left, 1600);
        EXPECT_LE(r.right, 1900);
        EXPECT_GE(r.top, 1050);
        EXPECT_LE(r.bottom, 1080);

        platform::ChildProcess click;
        platform::SpawnOptions o;
        o.argv = {
            "xdotool", "mousemove", std::to_string((r.left + r.right) / 2), std::to_string((r.top + r.bottom) / 2),
            "click",   "1"};
        o.search_path = true;
        o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
        if (click.start(o)) {
            click.wait_for(std::chrono::seconds(10));
            EXPECT_TRUE(pump(tray, [&] { return !clicks.empty(); }));
            if (!clicks.empty()) {
                EXPECT_EQ(clicks[0], TrayClick::Left);
            }
        }
        icon.shutdown();
        EXPECT_FALSE(icon.icon_rect(&r));
    }
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace yonu
