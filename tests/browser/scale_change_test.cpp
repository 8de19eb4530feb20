// A scale set while the program runs, on an X server of the test's own and
// the real engine: the desktop's settings tool writes a new Xft.dpi into
// the root's resources; a toast open then takes the new scale, and so does
// the next one shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser/child_stop.h"
#include "browser/webkit_harness.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/browser/toast.h"
#include "platform/child_process.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
using namespace std::chrono_literals;
using testing::PageServer;
using testing::stop_child;

struct Size {
    unsigned width = 0, height = 0;
    bool operator==(Size const& o) const { return width == o.width && height == o.height; }
};

void PrintTo(Size const& s, std::ostream* out) { *out << s.width << "x" << s.height; }

TEST(ScaleChange, AToastOpenAndTheNextToastTakeAScaleSetWhileTheProgramRuns) {
    // The server ends by itself once its last client (the engine's) has gone.
    pl::ChildProcess server;
    pl::SpawnOptions o;
    o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-terminate"};
    o.search_path = true;
    o.stdout_mode = pl::StreamMode::Pipe;
    o.stderr_mode = pl::StreamMode::Null;
    ASSERT_TRUE(server.start(o));
    std::string number;
    ASSERT_EQ(server.read_stdout_line(number, 10s), pl::PipeRead::Data);
    while (!number.empty() && number.back() == '\n') number.pop_back();
    std::string const name = ":" + number;
    setenv("DISPLAY", name.c_str(), 1);
    ::Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(dpy, nullptr);
    auto set_dpi = [&](int dpi) {
        std::string const resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
        XSync(dpy, False);
    };
    set_dpi(96);

    PageServer pages;
    pages.add("/toast", "<!doctype html><html><body style='margin:0;background:#c00'>toast</body></html>");
    std::string const log = (fs::temp_directory_path() / ("yonu-scale-" + std::to_string(getpid()) + ".log")).string();
    ASSERT_TRUE(testing::start_engine({pages.origin()}, log));
    auto previous = pl::set_layered_windows(pl::open_x11_layered_windows());
    (void)pl::ui_timers();

    auto size_of = [&](NativeWindow w) {
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!w || !XGetGeometry(dpy, static_cast<Window>(w), &root, &x, &y, &width, &height, &border, &depth))
            return Size{};
        return Size{width, height};
    };
    auto shown_at = [&](LayeredCefWindow* w, Size want) {
        return testing::pump_until([&] { return w && w->first_paint_logged && size_of(w->hwnd) == want; }, 20s);
    };
    ToastSlot* const* slots = detail::toast_slots();
    auto slot_of = [&](wchar_t const* cls) -> ToastSlot& {
        for (int i = 0; i < detail::kToastSlotCount; ++i)
            if (slots[i]->class_name == cls) return *slots[i];
        return *slots[0];
    };
    ToastSlot& update = slot_of(L"YonuUpdateAvailableToast");
    ToastSlot& match = slot_of(L"YonuMatchFoundToast");

    // At 1.0 the toast is its own size in pixels.
    toast_update_available_show(nullptr, pages.origin() + "/toast");
    ASSERT_TRUE(shown_at(update.window, Size{360, 260})) << size_of(update.window ? update.window->hwnd : 0).width;

    // The scale goes to 2.0: the open toast follows, and the next one shown
    // comes at the new scale.
    set_dpi(192);
    EXPECT_TRUE(shown_at(update.window, Size{720, 520}))
        << "the open toast stays " << size_of(update.window->hwnd).width << "x" << size_of(update.window->hwnd).height;
    toast_match_found_show(nullptr, pages.origin() + "/toast");
    EXPECT_TRUE(shown_at(match.window, Size{720, 280}))
        << "the next toast comes at " << size_of(match.window ? match.window->hwnd : 0).width;
    EXPECT_EQ(match.window->px_width(), 720);

    toast_match_found_hide();
    toast_update_available_hide();
    pl::set_layered_windows(previous);
    testing::pump_until([] { return pl::web::browser_count() == 0; }, 5s);
    pl::web::shutdown();
    XCloseDisplay(dpy);
    std::error_code ec;
    fs::remove(log, ec);
}

}  // namespace
}  // namespace yonu
