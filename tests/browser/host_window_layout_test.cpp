// The program's own window with its page inside, on an X server of its own:
// through every way its size changes (the owner's resize, a shrink below the
// size it started at, an edge drag in steps, and under a window manager a
// maximise, a restore and a restore from minimised) the page fills the
// window. The owner lays the view out as the desktop does: on each Size,
// from the window's size as the X server has it then, inside the configure.
// A scale the desktop changes while the window is open resizes it, with the
// desktop's own owner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "browser/child_stop.h"
#include "browser/webkit_harness.h"
#include "browser/x_desktop.h"
#include "desktop/browser/client.h"
#include "desktop/shell/host_window.h"
#include "platform/child_process.h"
#include "platform/display.h"
#include "platform/host_window.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include "browser/desktop_settings.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
namespace web = platform::web;
using testing::PageServer;
using testing::pump_until;
using testing::share_of_colour;
using testing::stop_child;

constexpr std::uint32_t kPage = 0x1E8C3C;

// An X server of the test's own, the process's display from then on; a
// window manager is started on it on demand.
class OwnDisplay {
public:
    explicit OwnDisplay(char const* screen) {
        if (!testing::start_xvfb(server_, name_, screen)) return;
        dpy_ = XOpenDisplay(name_.c_str());
        if (!dpy_) return;
        set_xft_dpi(96);
    }
    ~OwnDisplay() {
        stop_child(wm_);
        stop_child(bus_);
        std::error_code ec;
        if (!home_.empty()) fs::remove_all(home_, ec);
        if (dpy_) XCloseDisplay(dpy_);
        if (!engine_started_) stop_child(server_);
    }
    bool ready() const { return dpy_ != nullptr; }
    ::Display* dpy() const { return dpy_; }
    void engine_started() { engine_started_ = true; }
    void stop_window_manager() { stop_child(wm_); }
    // A window manager that answers late, as on a loaded desktop: stopped,
    // the requests it is sent wait for it in the order they came.
    void hold_window_manager(bool held) {
        if (wm_.started()) ::kill(wm_.pid(), held ? SIGSTOP : SIGCONT);
    }
    void set_xft_dpi(int dpi) {
        std::string const resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
        XSync(dpy_, False);
    }

    bool start_window_manager() { return testing::start_openbox(wm_, name_, dpy_); }
    // mutter or kwin_x11, with a session bus and a home of their own.
    bool start_window_manager(std::string const& which) {
        if (which == "openbox") return start_window_manager();
        home_ = (fs::temp_directory_path() / ("yonu-layout-wm-" + std::to_string(getpid()))).string();
        return testing::start_desktop_window_manager(which, wm_, bus_, home_, name_, dpy_);
    }

private:
    pl::ChildProcess server_, wm_, bus_;
    std::string home_;
    std::string name_;
    ::Display* dpy_ = nullptr;
    bool engine_started_ = false;
};

class HostWindowLayout : public ::testing::Test {
protected:
    explicit HostWindowLayout(char const* screen = "1920x1080x24") : display_(screen) {}
    void SetUp() override {
        if (!display_.ready()) GTEST_SKIP() << "Xvfb does not start";
        log_ = (fs::temp_directory_path() / ("yonu-layout-" + std::to_string(getpid()) + ".log")).string();
        server_.add("/green", R"HTML(<html><body style="margin:0;background:#1e8c3c">
            <script>yonu.sendMessage("ready");</script></body></html>)HTML");
    }
    void TearDown() override {
        close();
        if (engine_) web::shutdown();
        if (HasFailure()) std::cerr << "debug log:\n" << testing::read_text(log_);
        set_debug_log_path_for_tests("");
    }

    // A host window with its page, laid out by an owner as the desktop's:
    // a 6-pixel margin on each Size, measured on the X window's size then;
    // or by `owner`.
    void open(pl::Rect const& rect = {100, 100, 740, 500},
              std::function<void(pl::WindowId, pl::HostEvent const&)> owner = nullptr) {
        if (!engine_) {
            ASSERT_TRUE(engine_ = testing::start_engine({server_.origin()}, log_));
            display_.engine_started();
        }
        auto& windows = pl::host_windows();
        pl::HostWindowParams params;
        params.class_name = "YonuTestHost";
        params.title = "Yonu";
        params.background_rgb = 0x0A0F1A;
        params.rect = rect;
        params.proc = owner ? std::move(owner) : [](pl::WindowId w, pl::HostEvent const& e) {
            if (e.message != pl::HostMessage::Size) return;
            pl::Rect const c = pl::current_display()->client_rect(w).value_or(pl::Rect{});
            if (c.width() > 12 && c.height() > 12)
                pl::host_windows().set_child_area(w, {c.left + 6, c.top + 6, c.right - 6, c.bottom - 6});
        };
        host_ = windows.create(params);
        ASSERT_NE(host_, 0u);
        windows.set_child_area(host_, {6, 6, rect.width() - 6, rect.height() - 6});
        client_ = std::make_shared<YonuClient>(nullptr);
        ready_ = false;
        client_->ipc_forward = [this](std::string const& n, std::string const&) { ready_ = ready_ || n == "ready"; };
        web::WindowInfo info;
        info.parent_window = windows.embed_parent(host_);
        info.width = rect.width() - 12;
        info.height = rect.height() - 12;
        ASSERT_TRUE(web::create_browser(info, client_, server_.origin() + "/green"));
        windows.show(host_, pl::ShowCommand::Show);
        ASSERT_TRUE(pump_until([&] { return ready_; }, std::chrono::seconds(60)));
        expect_filled("at start");
    }
    void close() {
        if (client_) {
            client_->CloseBrowser(true);
            pump_until([&] { return client_->GetBrowser() == nullptr; }, std::chrono::seconds(10));
            client_.reset();
        }
        if (host_) pl::host_windows().destroy(host_);
        host_ = 0;
    }

    XWindowAttributes attributes() {
        XWindowAttributes a{};
        XGetWindowAttributes(display_.dpy(), static_cast<Window>(host_), &a);
        return a;
    }
    // The window's state as the window manager has it (mutter keeps a
    // minimised window mapped).
    bool shown_as(pl::ShowState state) {
        auto const s = pl::current_display()->show_state(host_);
        return s && *s == state;
    }
    void minimise_and_restore() {
        auto& windows = pl::host_windows();
        windows.show(host_, pl::ShowCommand::Minimize);
        ASSERT_TRUE(pump_until([&] { return shown_as(pl::ShowState::Minimized); }, std::chrono::seconds(30)))
            << "not minimised";
        windows.show(host_, pl::ShowCommand::Restore);
        ASSERT_TRUE(pump_until([&] { return shown_as(pl::ShowState::Normal) && attributes().map_state == IsViewable; },
                               std::chrono::seconds(30)))
            << "not restored from minimised ("
            << (shown_as(pl::ShowState::Minimized) ? "still minimised" : "not viewable") << ")";
    }
    // Waits for the window to take a size it must reach.
    bool reaches(std::function<bool(XWindowAttributes const&)> const& done) {
        return pump_until([&] { return done(attributes()); }, std::chrono::seconds(30));
    }
    void resize_as_the_server(int width, int height) {
        XResizeWindow(display_.dpy(), static_cast<Window>(host_), static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        XSync(display_.dpy(), False);
        ASSERT_TRUE(reaches([&](XWindowAttributes const& a) { return a.width == width && a.height == height; }))
            << "the window did not take " << width << "x" << height;
    }
    void expect_filled(std::string const& after) {
        double share = 0;
        bool const filled = pump_until(
            [&] { return (share = share_of_colour(display_.dpy(), static_cast<Window>(host_), kPage)) > 0.9; },
            std::chrono::seconds(30));
        XWindowAttributes const a = attributes();
        unsigned long centre = 0;
        if (a.map_state == IsViewable)
            if (XImage* img = XGetImage(display_.dpy(), static_cast<Window>(host_), a.width / 2, a.height / 2, 1, 1,
                                        AllPlanes, ZPixmap)) {
                centre = XGetPixel(img, 0, 0);
                XDestroyImage(img);
            }
        EXPECT_TRUE(filled) << after << ": the page's colour covers " << share * 100 << "% of the " << a.width << "x"
                            << a.height << " window (" << (a.map_state == IsViewable ? "viewable" : "not viewable")
                            << ", its centre #" << std::hex << centre << ")";
    }
    // The page fills the window, which lies within the screen.
    void expect_filled_on_screen(std::string const& after) {
        expect_filled(after);
        ::Display* dpy = display_.dpy();
        XWindowAttributes const a = attributes();
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(dpy, static_cast<Window>(host_), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        int const width = DisplayWidth(dpy, DefaultScreen(dpy)), height = DisplayHeight(dpy, DefaultScreen(dpy));
        EXPECT_TRUE(x >= 0 && y >= 0 && x + a.width <= width && y + a.height <= height)
            << after << ": the window lies at " << x << "," << y << " " << a.width << "x" << a.height << ", off the "
            << width << "x" << height << " screen";
    }

    void drive_under_a_window_manager();

    OwnDisplay display_;
    PageServer server_;
    std::string log_;
    pl::WindowId host_ = 0;
    std::shared_ptr<YonuClient> client_;
    bool ready_ = false;
    bool engine_ = false;
};

// Under a window manager, which also maximises, restores and minimises.
void HostWindowLayout::drive_under_a_window_manager() {
    open();
    auto& windows = pl::host_windows();
    resize_as_the_server(1000, 700);
    expect_filled("under the window manager, grown to 1000x700");
    windows.show(host_, pl::ShowCommand::Maximize);
    ASSERT_TRUE(reaches([](XWindowAttributes const& a) { return a.width >= 1800 && a.height >= 1000; }))
        << "not maximised";
    expect_filled("maximised");
    windows.show(host_, pl::ShowCommand::Restore);
    ASSERT_TRUE(reaches([](XWindowAttributes const& a) { return a.width == 1000 && a.height == 700; }))
        << "not restored";
    expect_filled("restored from maximised");
    resize_as_the_server(520, 340);
    expect_filled("under the window manager, shrunk to 520x340");
    for (int height = 900; height >= 500; height -= 100) {
        resize_as_the_server(800, height);
        expect_filled("an edge drag at 800x" + std::to_string(height));
    }
    minimise_and_restore();
    if (HasFatalFailure()) return;
    expect_filled("restored from minimised");
    close();
}

TEST_F(HostWindowLayout, ThePageFillsTheWindowThroughEverySizeChange) {
    ASSERT_TRUE(display_.start_window_manager()) << "openbox does not start";
    drive_under_a_window_manager();
    if (HasFatalFailure()) return;

    // No window manager: the sizes the server itself gives.
    display_.stop_window_manager();
    open();
    resize_as_the_server(1000, 700);
    expect_filled("grown to 1000x700");
    resize_as_the_server(500, 330);
    expect_filled("shrunk below the start size to 500x330");
    for (int width = 980; width >= 620; width -= 120) {
        resize_as_the_server(width, 600);
        expect_filled("an edge drag at " + std::to_string(width) + "x600");
    }
}

// The same under GNOME's and KDE's window managers, each as its desktop
// starts it; a manager that is not installed fails (scripts/setup installs
// them).
class HostWindowUnderDesktops : public HostWindowLayout, public ::testing::WithParamInterface<std::string> {};

TEST_P(HostWindowUnderDesktops, ThePageFillsTheWindowThroughEverySizeChange) {
    ASSERT_TRUE(display_.start_window_manager(GetParam())) << GetParam() << " does not start";
    drive_under_a_window_manager();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, HostWindowUnderDesktops, ::testing::Values("mutter", "kwin_x11"),
                         [](::testing::TestParamInfo<std::string> const& i) { return i.param; });

// GNOME's 200 % (GTK's window scale 2 and 192 dpi), and each of the two
// alone, under openbox: the program's scale is 2 in each, and a window it
// asks for in device pixels is that size on the screen, within it, with its
// page filling it through a resize, a maximise and a restore; the engine's
// own windows too.
struct Scale {
    char const* name;
    char const* gdk_scale;  // null: unset
    int xft_dpi;
};

// Test names and messages show the case's name.
void PrintTo(Scale const& s, std::ostream* out) { *out << s.name; }

class HostWindowAtScale : public HostWindowLayout, public ::testing::WithParamInterface<Scale> {
protected:
    void SetUp() override {
        if (GetParam().gdk_scale)
            setenv("GDK_SCALE", GetParam().gdk_scale, 1);
        else
            unsetenv("GDK_SCALE");
        HostWindowLayout::SetUp();
        if (IsSkipped()) return;
        display_.set_xft_dpi(GetParam().xft_dpi);
    }
    void TearDown() override {
        HostWindowLayout::TearDown();
        unsetenv("GDK_SCALE");
    }
    bool within_screen(Window w, int want_width, int want_height, std::string const& what) {
        ::Display* dpy = display_.dpy();
        XWindowAttributes a{};
        int x = 0, y = 0;
        Window child = 0;
        bool const got = pump_until(
            [&] {
                return XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable &&
                       XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child) &&
                       a.width == want_width && a.height == want_height;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(got) << what << " is " << a.width << "x" << a.height << ", asked for " << want_width << "x"
                         << want_height;
        bool const inside = x >= 0 && y >= 0 && x + a.width <= 1920 && y + a.height <= 1080;
        EXPECT_TRUE(inside) << what << " lies at " << x << "," << y << " " << a.width << "x" << a.height
                            << ", off the 1920x1080 screen";
        return got && inside;
    }
};

TEST_P(HostWindowAtScale, WindowsTakeTheirDeviceSizeOnTheScreenAndThePageFillsThem) {
    ASSERT_TRUE(display_.start_window_manager()) << "openbox does not start";
    EXPECT_EQ(pl::current_display()->screen_dpi(), 192u) << "the program's scale is not 2";
    // As the owner sizes it: 800 x 480 page pixels at the program's scale.
    int const scale = static_cast<int>(pl::current_display()->screen_dpi() / 96);
    open({100, 60, 100 + 800 * scale, 60 + 480 * scale});
    within_screen(static_cast<Window>(host_), 800 * scale, 480 * scale, "the main window");
    resize_as_the_server(1800, 1000);
    expect_filled("grown to 1800x1000");
    resize_as_the_server(900, 560);
    expect_filled("shrunk to 900x560");
    auto& windows = pl::host_windows();
    windows.show(host_, pl::ShowCommand::Maximize);
    ASSERT_TRUE(reaches([](XWindowAttributes const& a) { return a.width >= 1800 && a.height >= 1000; }))
        << "not maximised";
    expect_filled("maximised");
    windows.show(host_, pl::ShowCommand::Restore);
    ASSERT_TRUE(reaches([](XWindowAttributes const& a) { return a.width == 900 && a.height == 560; }))
        << "not restored";
    expect_filled_on_screen("restored from maximised");
    for (int width = 1700; width >= 1100; width -= 200) {
        resize_as_the_server(width, 900);
        expect_filled_on_screen("an edge drag at " + std::to_string(width) + "x900");
    }
    minimise_and_restore();
    if (HasFatalFailure()) return;
    expect_filled_on_screen("restored from minimised");

    // A window of the engine's own, as the compact champ-select window is.
    auto own = std::make_shared<YonuClient>(nullptr);
    web::WindowInfo info;
    info.x = 200 * scale;
    info.y = 100 * scale;
    info.width = 400 * scale;
    info.height = 300 * scale;
    info.title = "Yonu";
    ASSERT_TRUE(web::create_browser(info, own, server_.origin() + "/green"));
    ASSERT_TRUE(pump_until([&] { return own->GetBrowser() && own->GetBrowser()->host()->window_handle() != 0; }));
    within_screen(static_cast<Window>(own->GetBrowser()->host()->window_handle()), 400 * scale, 300 * scale,
                  "the engine's own window");
    own->CloseBrowser(true);
    pump_until([&] { return own->GetBrowser() == nullptr; }, std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Scales, HostWindowAtScale,
                         ::testing::Values(Scale{"Gnome200", "2", 192}, Scale{"GdkScaleAlone", "2", 96},
                                           Scale{"XftDpiAlone", nullptr, 192}),
                         [](::testing::TestParamInfo<Scale> const& i) { return std::string(i.param.name); });

// The desktop's scale changed while the main window is open, with the
// desktop's own owner, on a 3840 x 2160 screen: GNOME's way (GTK's window
// scale and the dpi together), Xft.dpi alone, and GTK's window scale alone
// under a dpi already at 2. The window keeps its size in page pixels (GTK's
// scale is no reason to change it), within the screen, and its page fills
// it; and back. Each window opens near the bottom right, where twice its
// size would reach past the screen.
struct ScaleChange {
    char const* name;
    void (*set)(testing::DesktopSettings&, int scale);
    int gtk_scale_at_two;
    pl::Rect at_one;  // where the window opens
    int width_at_two, height_at_two;
};

void PrintTo(ScaleChange const& s, std::ostream* out) { *out << s.name; }

class HostWindowScaleChange : public HostWindowLayout, public ::testing::WithParamInterface<ScaleChange> {
protected:
    struct WindowManagerHeld {
        explicit WindowManagerHeld(OwnDisplay& d) : display(d) { display.hold_window_manager(true); }
        ~WindowManagerHeld() { display.hold_window_manager(false); }
        OwnDisplay& display;
    };

    HostWindowScaleChange() : HostWindowLayout("3840x2160x24") {}
    void SetUp() override {
        unsetenv("GDK_SCALE");
        HostWindowLayout::SetUp();
        if (IsSkipped()) return;
        desktop_ = std::make_unique<testing::DesktopSettings>(display_.dpy());
        GetParam().set(*desktop_, 1);
    }

    // GTK has taken its window scale (the desktop's settings reach it when
    // the loop runs) and a few seconds have passed for what follows from it.
    void settle_at_gtk_scale(int scale) {
        EXPECT_TRUE(pump_until(
            [&] {
                GdkWindow* w = gdk_x11_window_lookup_for_display(gdk_display_get_default(), static_cast<Window>(host_));
                return w && gdk_window_get_scale_factor(w) == scale;
            },
            std::chrono::seconds(30)))
            << "GTK's window scale is not " << scale;
        pump_until([] { return false; }, std::chrono::seconds(3));
    }

    std::unique_ptr<testing::DesktopSettings> desktop_;
};

TEST_P(HostWindowScaleChange, TheWindowKeepsItsSizeInPagePixelsWithinTheScreen) {
    ASSERT_TRUE(display_.start_window_manager()) << "openbox does not start";
    pl::Rect const at_one = GetParam().at_one;
    open(at_one, host_wnd_proc);
    expect_filled_on_screen("at 100 %");
    {
        // The window manager hears of each change only once the program and
        // GTK have asked for all they ask for.
        WindowManagerHeld held(display_);
        GetParam().set(*desktop_, 2);
        settle_at_gtk_scale(GetParam().gtk_scale_at_two);
    }
    int const width = GetParam().width_at_two, height = GetParam().height_at_two;
    EXPECT_TRUE(reaches([&](XWindowAttributes const& a) { return a.width == width && a.height == height; }))
        << "at 200 % the window is " << attributes().width << "x" << attributes().height << ", not " << width << "x"
        << height;
    expect_filled_on_screen("at 200 %");
    {
        WindowManagerHeld held(display_);
        GetParam().set(*desktop_, 1);
        settle_at_gtk_scale(1);
    }
    EXPECT_TRUE(reaches([&](XWindowAttributes const& a) {
        return a.width == at_one.width() && a.height == at_one.height();
    })) << "back at 100 % the window is "
        << attributes().width << "x" << attributes().height << ", not " << at_one.width() << "x" << at_one.height();
    expect_filled_on_screen("back at 100 %");
}

INSTANTIATE_TEST_SUITE_P(Desktops, HostWindowScaleChange,
                         ::testing::Values(ScaleChange{"Gnome",
                                                       [](testing::DesktopSettings& d, int s) { d.set_scale(s); },
                                                       2,
                                                       {1700, 800, 2700, 1500},
                                                       2000,
                                                       1400},
                                           ScaleChange{"XftDpiAlone",
                                                       [](testing::DesktopSettings& d, int s) { d.set_dpi(96 * s); },
                                                       1,
                                                       {1700, 800, 2700, 1500},
                                                       2000,
                                                       1400},
                                           ScaleChange{"GtkScaleAlone",
                                                       [](testing::DesktopSettings& d, int s) { d.set(192, s); },
                                                       2,
                                                       {1700, 700, 3700, 2100},
                                                       2000,
                                                       1400}),
                         [](::testing::TestParamInfo<ScaleChange> const& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace yonu
