// The game inside Wine's virtual desktop, on an X server of the test's own,
// first with no window manager and then under openbox: while the desktop's
// window has the focus (as it does when the player is in the game) the
// overlay shows on the real engine and the key capture records the keys;
// with another window in front, neither.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/child_stop.h"
#include "browser/webkit_harness.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/input/input_capture.h"
#include "desktop/input/lol_keybinds.h"
#include "input_test_support.h"
#include "platform/child_process.h"
#include "platform/layered_window.h"
#include "util/own_x_server.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace yonu {
namespace {

namespace pl = platform;
using namespace std::chrono_literals;
using testing::stop_child;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs a program to its end while the loop keeps running, so the engine and
// the windows see what it does as it happens.
bool run(std::vector<std::string> argv) {
    pl::ChildProcess p;
    pl::SpawnOptions o;
    o.argv = std::move(argv);
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = pl::StreamMode::Null;
    if (!p.start(o)) return false;
    std::optional<int> code;
    testing::pump_until([&] { return (code = p.wait_for(1ms)).has_value(); }, 20s);
    if (!code) stop_child(p);
    return code == 0;
}

// An X server of the test's own, the process's display from then on. It
// ends by itself once its last client has gone (the engine keeps its
// connection until the process ends).
class OwnDisplay {
public:
    OwnDisplay() {
        name_ = testing::start_own_x_server(server_, "1280x720x24");
        if (name_.empty()) return;
        dpy_ = XOpenDisplay(name_.c_str());
    }
    ~OwnDisplay() {
        stop_child(wm_);
        if (dpy_) XCloseDisplay(dpy_);
    }
    OwnDisplay(OwnDisplay const&) = delete;
    OwnDisplay& operator=(OwnDisplay const&) = delete;

    ::Display* dpy() const { return dpy_; }
    std::string const& name() const { return name_; }

    // Starts openbox and waits until it has taken the screen.
    bool start_openbox() {
        pl::SpawnOptions wm;
        wm.argv = {"openbox", "--sm-disable"};
        wm.search_path = true;
        wm.stdout_mode = wm.stderr_mode = pl::StreamMode::Null;
        wm.env = {{"DISPLAY", name_}};
        if (!wm_.start(wm)) return false;
        return testing::pump_until([&] { return window_property(DefaultRootWindow(dpy_), "_NET_SUPPORTING_WM_CHECK"); },
                                   30s);
    }

    // A window property holding one window or cardinal; 0 when unset.
    unsigned long window_property(Window w, char const* name) const {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long out = 0;
        if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, name, False), 0, 1, False, AnyPropertyType, &type, &format,
                               &n, &after, &data) == Success &&
            data) {
            if (format == 32 && n == 1) out = *reinterpret_cast<unsigned long*>(data);
            XFree(data);
        }
        return out;
    }

    Window parent_of(Window w) const {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) return 0;
        if (children) XFree(children);
        return parent;
    }

    bool viewable(Window w) const {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }

private:
    pl::ChildProcess server_, wm_;
    std::string name_;
    ::Display* dpy_ = nullptr;
};

TEST(WineDesktop, TheOverlayShowsAndKeysAreCapturedWhileTheDesktopHoldingTheGameHasTheFocus) {
    OwnDisplay display;
    ASSERT_NE(display.dpy(), nullptr) << "Xvfb does not start";
    ::Display* dpy = display.dpy();
    testing::ScratchDir scratch;
    testing::PageServer server;
    server.add("/overlay", "<!doctype html><html><body style='background:#0c0'>overlay</body></html>");
    ASSERT_TRUE(testing::start_engine({server.origin()}, scratch / "engine.log"));
    auto previous = pl::set_layered_windows(pl::open_x11_layered_windows());

    // A window of another application, put in front in between.
    Window const other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 900, 400, 200, 150, 0, 0, 0x808080);
    XStoreName(dpy, other, "Notes");
    XMapWindow(dpy, other);
    XSync(dpy, False);

    for (bool const managed : {false, true}) {
        SCOPED_TRACE(managed ? "under openbox" : "no window manager");
        if (managed) ASSERT_TRUE(display.start_openbox());

        pl::ChildProcess game;
        pl::SpawnOptions o;
        o.argv = {std::string(YONU_BIN_DIR) + "/yonu_fake_game_window",
                  "--shape",
                  "desktop",
                  "--x",
                  "100",
                  "--y",
                  "80",
                  "--width",
                  "640",
                  "--height",
                  "360",
                  "--print-id"};
        o.stdout_mode = pl::StreamMode::Pipe;
        ASSERT_TRUE(game.start(o));
        std::string line, id;
        ASSERT_EQ(game.read_stdout_line(line, 20s), pl::PipeRead::Data);
        ASSERT_EQ(game.read_stdout_line(id, 10s), pl::PipeRead::Data);
        Window const game_window = std::strtoul(id.substr(id.find(' ') + 1).c_str(), nullptr, 16);
        Window const wine_desktop = display.parent_of(game_window);
        ASSERT_NE(wine_desktop, 0u);
        ASSERT_NE(wine_desktop, DefaultRootWindow(dpy));
        // Wine's desktop belongs to explorer.exe, not to the game's process.
        ASSERT_NE(display.window_property(wine_desktop, "_NET_WM_PID"), 0u);
        ASSERT_NE(display.window_property(wine_desktop, "_NET_WM_PID"),
                  display.window_property(game_window, "_NET_WM_PID"));
        detail::forget_lol_hwnd();
        ASSERT_EQ(find_lol_hwnd(), static_cast<NativeWindow>(game_window));

        // The player clicks into the game: the focus goes to Wine's desktop
        // window, as Wine keeps the focus there and hands it on inside.
        auto focus = [&](Window w) {
            if (managed) return run({"xdotool", "windowactivate", "--sync", std::to_string(w)});
            XSetInputFocus(dpy, w, RevertToPointerRoot, CurrentTime);
            XSync(dpy, False);
            return true;
        };
        auto focused_is = [&](Window w) {
            Window const top = managed ? wine_desktop : display.parent_of(wine_desktop);
            auto const fg = pl::layered_windows()->foreground_window();
            return w == wine_desktop ? fg == top : fg == w;
        };
        ASSERT_TRUE(focus(wine_desktop));
        ASSERT_TRUE(testing::pump_until([&] { return focused_is(wine_desktop); }, 10s));

        LayeredCefWindow overlay;
        LayeredCefConfig cfg;
        cfg.class_name = L"YonuWineDesktopOverlay";
        cfg.url = server.origin() + "/overlay";
        cfg.width_dip = 300;
        cfg.height_dip = 380;
        cfg.x = 900;
        cfg.y = 20;
        cfg.scale = 1.0f;
        cfg.follow_game = true;
        ASSERT_TRUE(overlay.show(nullptr, cfg));
        auto const overlay_window = static_cast<Window>(overlay.hwnd);
        // Painted and shown, and still shown after a few of its focus checks.
        ASSERT_TRUE(testing::pump_until([&] { return overlay.first_paint_logged; }, 20s));
        testing::pump_until([&] { return display.viewable(overlay_window); }, 10s);
        testing::pump_until([] { return false; }, 3 * kFocusTimerPeriod);
        EXPECT_TRUE(display.viewable(overlay_window)) << "the overlay is hidden while the game has the focus";

        InputCapture capture;
        capture.start(now_ms(), default_keybinds());
        ASSERT_TRUE(run({"xdotool", "key", "q"}));
        EXPECT_TRUE(testing::pump_until([&] { return capture.size() >= 2; }, 5s))
            << "key transitions recorded: " << capture.size();

        // Another application in front: the overlay hides, keys are the
        // other application's.
        ASSERT_TRUE(focus(other));
        ASSERT_TRUE(testing::pump_until([&] { return focused_is(other); }, 10s));
        EXPECT_TRUE(testing::pump_until([&] { return !display.viewable(overlay_window); }, 5s));
        std::size_t const before = capture.size();
        ASSERT_TRUE(run({"xdotool", "key", "w"}));
        testing::pump_until([] { return false; }, 300ms);
        EXPECT_EQ(capture.size(), before);

        // Back in the game, both again.
        ASSERT_TRUE(focus(wine_desktop));
        ASSERT_TRUE(testing::pump_until([&] { return focused_is(wine_desktop); }, 10s));
        EXPECT_TRUE(testing::pump_until([&] { return display.viewable(overlay_window); }, 5s));
        ASSERT_TRUE(run({"xdotool", "key", "e"}));
        EXPECT_TRUE(testing::pump_until([&] { return capture.size() >= before + 2; }, 5s));
        capture.stop();
        auto const events = capture.events_json();
        EXPECT_EQ(events.size(), 4u) << events.dump();
        if (events.size() == 4) {
            EXPECT_EQ(events[0][1], 0);  // Q
            EXPECT_EQ(events[2][1], 2);  // E
        }

        overlay.hide();
        stop_child(game);
        detail::forget_lol_hwnd();
    }

    pl::set_layered_windows(previous);
    testing::pump_until([] { return pl::web::browser_count() == 0; }, 5s);
    pl::web::shutdown();
}

}  // namespace
}  // namespace yonu
