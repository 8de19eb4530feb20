#include "platform/display.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>

namespace yonu::platform {
namespace {

TEST(DisplayModel, NearestMonitorAndStates) {
    DisplayModel model;
    MonitorId left = model.add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
    MonitorId right = model.add_monitor({1920, 0, 4480, 1440}, {1920, 0, 4480, 1440}, 144);
    EXPECT_EQ(model.monitor_from_point({100, 100}), left);
    EXPECT_EQ(model.monitor_from_point({5000, 100}), right);          // nearest
    EXPECT_EQ(model.monitor_from_rect({1800, 0, 2400, 500}), right);  // more area on the right
    EXPECT_EQ(model.system_work_area(), (Rect{0, 0, 1920, 1040}));

    WindowId w = model.add_window(Rect{100, 100, 900, 700}, "Main");
    model.show_window(w, ShowCommand::Maximize);
    EXPECT_EQ(model.show_state(w), ShowState::Maximized);
    EXPECT_EQ(model.window_rect(w), (Rect{0, 0, 1920, 1040}));
    EXPECT_EQ(model.normal_rect(w), (Rect{100, 100, 900, 700}));
    model.show_window(w, ShowCommand::Restore);
    EXPECT_EQ(model.window_rect(w), (Rect{100, 100, 900, 700}));

    model.set_has_dpi_for_monitor(false);
    EXPECT_FALSE(model.dpi_functions().dpi_for_monitor);
    EXPECT_TRUE(model.dpi_functions().dpi_for_window);
}

TEST(CurrentDisplay, CanBeSwappedForAModel) {
    auto model = std::make_shared<DisplayModel>();
    auto previous = set_current_display(model);
    EXPECT_EQ(current_display(), model);
    set_current_display(previous);
}

int g_foreign_errors = 0;
int foreign_handler(::Display*, XErrorEvent*) {
    ++g_foreign_errors;
    return 0;
}

// Needs an X server: scripts/lib/display.sh starts one.
TEST(X11Display, ReportsMonitorsWithWorkAreasInside) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    auto x11 = open_x11_display(nullptr);
    if (!x11) GTEST_SKIP() << "DISPLAY does not open";
    auto monitors = x11->monitors();
    ASSERT_FALSE(monitors.empty());
    int primaries = 0;
    for (auto const& m : monitors) {
        EXPECT_FALSE(m.rect.empty());
        EXPECT_FALSE(m.work.empty());
        EXPECT_EQ(intersect(m.rect, m.work), m.work) << "work area outside its monitor";
        primaries += m.primary;
        unsigned x = 0, y = 0;
        auto dpi = x11->dpi_functions().dpi_for_monitor;
        ASSERT_TRUE(dpi);
        EXPECT_TRUE(dpi(m.id, x, y));
        EXPECT_GE(x, 48u);
    }
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(x11->monitor_from_point({monitors[0].rect.left + 1, monitors[0].rect.top + 1}), monitors[0].id);
    EXPECT_GT(x11->screen_dpi(), 0u);
    // A window id that does not exist fails quietly instead of ending the
    // program, and a toolkit's own error handler neither sees it nor is replaced.
    XErrorHandler before = XSetErrorHandler(foreign_handler);
    EXPECT_FALSE(x11->is_window(0x3FFFFFF));
    EXPECT_EQ(g_foreign_errors, 0);
    EXPECT_EQ(XSetErrorHandler(before), foreign_handler);
    EXPECT_EQ(x11->window_rect(0x3FFFFFF), std::nullopt);
    EXPECT_FALSE(x11->set_window_pos(0x3FFFFFF, {0, 0, 10, 10}));
    x11->top_level_windows();
}

TEST(X11Display, ReadsAndMovesARealWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
    auto x11 = open_x11_display(nullptr);
    ::Display* dpy = XOpenDisplay(nullptr);
    if (!x11 || !dpy) GTEST_SKIP() << "DISPLAY does not open";
    ::Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 40, 50, 300, 200, 0, 0, 0);
    XStoreName(dpy, w, "Yonu display test");
    XMapWindow(dpy, w);
    XSync(dpy, False);

    EXPECT_TRUE(x11->is_window(w));
    EXPECT_EQ(x11->window_title(w), "Yonu display test");
    EXPECT_EQ(x11->client_rect(w), (Rect{0, 0, 300, 200}));
    auto top = x11->top_level_windows();
    EXPECT_NE(std::find(top.begin(), top.end(), w), top.end());
    EXPECT_TRUE(x11->set_window_pos(w, Rect{100, 120, 500, 420}));
    XSync(dpy, False);
    auto r = x11->window_rect(w);
    ASSERT_TRUE(r.has_value());
    // Without a window manager there is no frame; with one, the outer rectangle
    // is what was asked for.
    EXPECT_EQ(r->width(), 400);
    EXPECT_EQ(r->height(), 300);
    EXPECT_EQ(x11->screen_to_client(w, Point{r->left + 10, r->top + 20}).has_value(), true);
    EXPECT_NE(x11->monitor_from_window(w), 0u);

    XDestroyWindow(dpy, w);
    XSync(dpy, False);
    EXPECT_FALSE(x11->is_window(w));
    EXPECT_EQ(x11->window_title(w), "");
    XCloseDisplay(dpy);
}

}  // namespace
}  // namespace yonu::platform
