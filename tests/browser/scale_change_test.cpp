// The desktop's scale on the real engine, on an X server of the test's own
// whose settings are set as a desktop's settings daemon sets them: Xft.dpi in
// the root's resources and Xft/DPI through XSETTINGS (which is what GTK and
// the engine read). Windowless pages at 2.0 draw their text twice its 1.0
// size, not four times; and a scale set while the program runs reaches a
// toast open then and the next one shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "browser/webkit_harness.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/browser/toast.h"
#include "platform/child_process.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"

// Xlib last: its macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "browser/desktop_settings.h"
#include "util/own_x_server.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
using namespace std::chrono_literals;
using testing::PageServer;

struct Size {
    int width = 0, height = 0;
    bool operator==(Size const& o) const { return width == o.width && height == o.height; }
};

// The page every window here shows: black text on white.
constexpr char kPage[] =
    "<!doctype html><html><body style='margin:0;background:#fff'>"
    "<div style='position:absolute;left:10px;top:10px;font:20px sans-serif;color:#000'>MMMMMM</div>"
    "</body></html>";

TEST(DesktopScale, TextIsDrawnAtTheScaleOnceAndAScaleSetAtRunTimeReachesTheToasts) {
    // The server ends by itself once its last client (the engine's) has gone.
    pl::ChildProcess server;
    std::string const name = testing::start_own_x_server(server, "1920x1080x24");
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    ::Display* dpy = XOpenDisplay(name.c_str());
    ASSERT_NE(dpy, nullptr);
    testing::DesktopSettings desktop(dpy);
    desktop.set_dpi(96);

    PageServer pages;
    pages.add("/text", kPage);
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
        return Size{static_cast<int>(width), static_cast<int>(height)};
    };
    // The box around the window's dark pixels, as the X server holds them
    // (32 bits, the alpha on top).
    auto ink_of = [&](NativeWindow w) {
        Size const s = size_of(w);
        if (s.width == 0) return Size{};
        XImage* img = XGetImage(dpy, static_cast<Window>(w), 0, 0, static_cast<unsigned>(s.width),
                                static_cast<unsigned>(s.height), AllPlanes, ZPixmap);
        if (!img) return Size{};
        int x0 = s.width, x1 = -1, y0 = s.height, y1 = -1;
        for (int y = 0; y < s.height; ++y) {
            for (int x = 0; x < s.width; ++x) {
                unsigned long const p = XGetPixel(img, x, y);
                // Opaque (the page's own) and dark: its text.
                if (((p >> 24) & 255) == 255 && ((p >> 16) & 255) < 100 && ((p >> 8) & 255) < 100 && (p & 255) < 100) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
            }
        }
        XDestroyImage(img);
        return x1 < 0 ? Size{} : Size{x1 - x0 + 1, y1 - y0 + 1};
    };
    auto twice = [](Size one, Size two) {
        return std::abs(two.width - 2 * one.width) <= 6 && std::abs(two.height - 2 * one.height) <= 6;
    };
    // Shown at `size` with its text drawn; the text's box then. Given the
    // text's box at 1.0, it waits (a loaded machine repaints a view late
    // after a new scale) until the text is twice that, and gives the box it
    // has when the wait ends either way.
    auto drawn = [&](LayeredCefWindow* const& w, Size size, std::optional<Size> at_one = std::nullopt) {
        Size ink;
        testing::pump_until(
            [&] {
                if (!w || !w->first_paint_logged || size_of(w->hwnd) != size) return false;
                ink = ink_of(w->hwnd);
                return ink.width > 0 && (!at_one || twice(*at_one, ink));
            },
            20s);
        // A frame or two more: the text settles at its size.
        testing::pump_until([] { return false; }, 500ms);
        return w ? ink_of(w->hwnd) : Size{};
    };
    ToastSlot* const* slots = detail::toast_slots();
    auto slot_of = [&](wchar_t const* cls) -> ToastSlot& {
        for (int i = 0; i < detail::kToastSlotCount; ++i)
            if (slots[i]->class_name == cls) return *slots[i];
        return *slots[0];
    };
    ToastSlot& update = slot_of(L"YonuUpdateAvailableToast");
    ToastSlot& match = slot_of(L"YonuMatchFoundToast");
    // The overlay's window: its size, at the scale of the monitor it is on.
    auto overlay_at = [&](LayeredCefWindow& w) {
        LayeredCefConfig cfg;
        cfg.class_name = L"YonuOverlayScaleTest";
        cfg.url = pages.origin() + "/text";
        cfg.width_dip = 300;
        cfg.height_dip = 380;
        cfg.x = 20;
        cfg.y = 20;
        return w.show(nullptr, cfg);
    };

    // At 1.0: the pictures to compare with.
    toast_update_available_show(nullptr, pages.origin() + "/text");
    Size const toast_one = drawn(update.window, Size{360, 260});
    ASSERT_GT(toast_one.width, 40) << "no text drawn at 1.0";
    Size overlay_one;
    {
        LayeredCefWindow overlay;
        ASSERT_TRUE(overlay_at(overlay));
        LayeredCefWindow* const shown = &overlay;
        overlay_one = drawn(shown, Size{300, 380});
        overlay.hide();
    }
    ASSERT_GT(overlay_one.width, 40);

    // The scale goes to 2.0 while the program runs.
    desktop.set_dpi(192);
    // The open toast follows: twice the size, its text twice as large.
    Size const toast_open_two = drawn(update.window, Size{720, 520}, toast_one);
    EXPECT_TRUE(twice(toast_one, toast_open_two))
        << "text at 1.0 " << toast_one.width << "x" << toast_one.height << ", open toast at 2.0 "
        << toast_open_two.width << "x" << toast_open_two.height << " in a window of "
        << size_of(update.window->hwnd).width;
    // The next toast comes at 2.0, its text twice the 1.0 size.
    toast_match_found_show(nullptr, pages.origin() + "/text");
    Size const toast_two = drawn(match.window, Size{720, 280}, toast_one);
    EXPECT_TRUE(twice(toast_one, toast_two))
        << "text at 1.0 " << toast_one.width << "x" << toast_one.height << ", next toast at 2.0 " << toast_two.width
        << "x" << toast_two.height << " in a window of " << size_of(match.window ? match.window->hwnd : 0).width;
    // The overlay's text the same.
    {
        LayeredCefWindow overlay;
        ASSERT_TRUE(overlay_at(overlay));
        LayeredCefWindow* const shown = &overlay;
        Size const overlay_two = drawn(shown, Size{600, 760}, overlay_one);
        EXPECT_TRUE(twice(overlay_one, overlay_two)) << "text at 1.0 " << overlay_one.width << "x" << overlay_one.height
                                                     << ", at 2.0 " << overlay_two.width << "x" << overlay_two.height;
        overlay.hide();
    }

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
