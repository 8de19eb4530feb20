// The auxiliary window under a real window manager (openbox) on an X server
// of its own with two monitors side by side: the docked champ-select strip
// stays on its strip through a user's drag and follows the League client's
// window to the other monitor; a free window moves by its drag band and its
// saved placement follows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/child_stop.h"
#include "browser/webkit_harness.h"
#include "browser/x_desktop.h"
#include "desktop/browser/aux_window.h"
#include "desktop/browser/champ_select_window.h"
#include "platform/child_process.h"
#include "platform/display.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
using testing::PageServer;

using testing::stop_child;

// Runs the program's loop for a while (the engine, the window events and
// the UI timers all live in it).
bool pump(std::function<bool()> const& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return testing::pump_until(done, limit);
}

void pump_for(std::chrono::milliseconds period) {
    testing::pump_until([] { return false; }, period);
}

// Runs xdotool on our display while the loop keeps running, so the
// program sees the input as it comes.
bool xdotool(std::vector<std::string> args) {
    pl::ChildProcess p;
    pl::SpawnOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = pl::StreamMode::Null;
    if (!p.start(o)) return false;
    bool ended = false;
    pump([&] { return ended = p.wait_for(std::chrono::milliseconds(1)).has_value(); }, std::chrono::seconds(20));
    if (!ended) stop_child(p);
    return ended;
}

// An X server with two 960 x 1080 monitors at 96 DPI and openbox on it; the
// process's display from then on.
class WmDesktop {
public:
    WmDesktop() {
        if (!testing::start_xvfb(server_, name_)) return;
        dpy_ = XOpenDisplay(name_.c_str());
        if (!dpy_) return;
        Window const root = DefaultRootWindow(dpy_);
        std::string const resources = "Xft.dpi:\t96\n";
        XChangeProperty(dpy_, root, XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
        add_monitor("LEFT", 0, true);
        add_monitor("RIGHT", 960, false);
        XSync(dpy_, False);

        ready_ = testing::start_openbox(wm_, name_, dpy_);
    }
    ~WmDesktop() {
        if (dpy_) XCloseDisplay(dpy_);
        stop_child(wm_);
        // Ends with the engine's connection; killed only when nothing else runs on it.
        if (!started_engine_) stop_child(server_);
    }
    void engine_started() { started_engine_ = true; }
    bool ready() const { return ready_; }
    ::Display* dpy() const { return dpy_; }

private:
    void add_monitor(char const* name, int x, bool primary) {
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, 0);
        m->name = XInternAtom(dpy_, name, False);
        m->primary = primary ? True : False;
        m->x = x;
        m->y = 0;
        m->width = 960;
        m->height = 1080;
        m->mwidth = 254;  // 96 DPI
        m->mheight = 286;
        XRRSetMonitor(dpy_, DefaultRootWindow(dpy_), m);
        XRRFreeMonitors(m);
    }

    pl::ChildProcess server_, wm_;
    std::string name_;
    ::Display* dpy_ = nullptr;
    bool ready_ = false;
    bool started_engine_ = false;
};

// The League client as discovery sees it: a "LeagueClientUx.exe" process
// with a titled window of its own.
class FakeClientWindow {
public:
    FakeClientWindow(::Display* dpy, int x, int y) : dpy_(dpy) {
        dir_ = fs::temp_directory_path() / ("yonu-wm-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        fs::path const exe = dir_ / "LeagueClientUx.exe";
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        pl::SpawnOptions o;
        o.argv = {exe.string(), "120"};
        o.stdout_mode = o.stderr_mode = pl::StreamMode::Null;
        if (!process_.start(o)) return;

        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, 800, 600, 0, 0, 0x202020);
        XStoreName(dpy_, window_, "League of Legends");
        long const pid = process_.pid();
        XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(&pid), 1);
        XSizeHints hints{};
        hints.flags = USPosition;
        hints.x = x;
        hints.y = y;
        XSetWMNormalHints(dpy_, window_, &hints);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    ~FakeClientWindow() {
        if (window_) XDestroyWindow(dpy_, window_);
        XSync(dpy_, False);
        stop_child(process_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Window window() const { return window_; }
    void move_to(int x, int y) {
        XMoveWindow(dpy_, window_, x, y);
        XSync(dpy_, False);
    }

private:
    ::Display* dpy_;
    fs::path dir_;
    pl::ChildProcess process_;
    Window window_ = 0;
};

class AuxWindowWm : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop_.ready()) GTEST_SKIP() << "Xvfb or openbox does not start";
        server_.add("/page", "<!doctype html><html><body style='background:#123'>strip</body></html>");
        std::string const log = (fs::temp_directory_path() / ("yonu-wm-" + std::to_string(getpid()) + ".log")).string();
        ASSERT_TRUE(testing::start_engine({server_.origin()}, log));
        desktop_.engine_started();
    }
    std::optional<pl::Rect> rect_of(NativeWindow w) { return pl::current_display()->window_rect(w); }

    WmDesktop desktop_;
    PageServer server_;
};

TEST_F(AuxWindowWm, TheDockedStripStaysThroughADragAndFollowsTheClient) {
    FakeClientWindow client(desktop_.dpy(), 100, 100);
    ASSERT_TRUE(pump([&] { return champ_select_window::detail::lol_client_window() != 0; }))
        << "the client's window is not found";

    ASSERT_TRUE(champ_select_window::show(nullptr, server_.origin() + "/page"));
    AuxWindow* w = champ_select_window::window();
    ASSERT_NE(w, nullptr);
    pl::Rect const left_strip{480, 0, 960, 1080};
    ASSERT_TRUE(pump([&] { return w->hwnd && w->is_visible() && rect_of(w->hwnd) == left_strip; }))
        << "the strip is not docked";

    // A user's drag with the window manager's move binding (Alt + left
    // button), then a plain drag on the page.
    EXPECT_TRUE(xdotool({"mousemove", "700",   "500", "keydown", "alt", "mousedown", "1",
                         "mousemove", "500",   "400", "sleep",   "0.2", "mousemove", "300",
                         "300",       "sleep", "0.2", "mouseup", "1",   "keyup",     "alt"}));
    pump_for(std::chrono::milliseconds(800));
    EXPECT_EQ(rect_of(w->hwnd), left_strip);
    EXPECT_TRUE(xdotool(
        {"mousemove", "700", "500", "mousedown", "1", "mousemove", "600", "600", "sleep", "0.2", "mouseup", "1"}));
    pump_for(std::chrono::milliseconds(800));
    EXPECT_EQ(rect_of(w->hwnd), left_strip);

    // The client goes to the right monitor; the strip follows it.
    client.move_to(1000, 100);
    pl::Rect const right_strip{1440, 0, 1920, 1080};
    EXPECT_TRUE(pump([&] { return rect_of(w->hwnd) == right_strip; }))
        << "the strip stayed at " << rect_of(w->hwnd).value_or(pl::Rect{}).left;

    champ_select_window::destroy();
}

TEST_F(AuxWindowWm, AFreeWindowMovesByItsDragBandAndItsPlacementFollows) {
    std::vector<WindowState> states;
    AuxWindow w;
    AuxWindow::Config cfg;
    cfg.class_name = L"YonuFreeWmTest";
    cfg.title = L"free";
    cfg.width = 480;
    cfg.height = 700;
    cfg.x = 200;
    cfg.y = 100;
    cfg.on_state = [&](WindowState const& s) { states.push_back(s); };
    ASSERT_TRUE(w.show(nullptr, cfg, server_.origin() + "/page"));
    pl::Rect start;
    ASSERT_TRUE(pump([&] {
        auto r = w.hwnd && w.is_visible() ? rect_of(w.hwnd) : std::nullopt;
        if (!r || r->width() != 480) return false;
        start = *r;
        return true;
    })) << "the window does not show";
    pump_for(std::chrono::milliseconds(500));
    states.clear();

    // Press in the drag band at the top (below the resize edge), drag by
    // (+200, +150), within the monitor; the pauses let a loaded machine's
    // program see the press before the pointer moves on.
    int const x0 = start.left + 200, y0 = start.top + 20;
    EXPECT_TRUE(xdotool({"mousemove", std::to_string(x0), std::to_string(y0), "mousedown", "1", "sleep", "0.5",
                         "mousemove", std::to_string(x0 + 100), std::to_string(y0 + 75), "sleep", "0.2", "mousemove",
                         std::to_string(x0 + 200), std::to_string(y0 + 150), "sleep", "0.2", "mouseup", "1"}));
    ASSERT_TRUE(pump([&] { return !states.empty() && states.back().x == start.left + 200; }))
        << "placement reported: "
        << (states.empty() ? std::string("none")
                           : std::to_string(states.back().x) + "," + std::to_string(states.back().y));
    EXPECT_EQ(rect_of(w.hwnd)->left, start.left + 200);
    EXPECT_EQ(states.back().y, start.top + 150);
    EXPECT_EQ(states.back().w, 480);
    EXPECT_FALSE(states.back().maximized);

    // A press on the page itself moves nothing.
    states.clear();
    auto const before = rect_of(w.hwnd);
    EXPECT_TRUE(xdotool({"mousemove", std::to_string(x0 + 300), std::to_string(y0 + 300), "mousedown", "1", "mousemove",
                         std::to_string(x0 + 400), std::to_string(y0 + 400), "sleep", "0.2", "mouseup", "1"}));
    pump_for(std::chrono::milliseconds(600));
    EXPECT_EQ(rect_of(w.hwnd), before);
    w.close();
}

}  // namespace
}  // namespace yonu
