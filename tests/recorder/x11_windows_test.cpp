// Finding the game's window on the X display: by title, and without dying
// when a window vanishes between the listing and the questions about it.

#include "recorder/x11_windows.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <unistd.h>

#include <cstdlib>

namespace yonu::rec {
namespace {

class X11WindowsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* name = std::getenv("DISPLAY");
        if (!name || !*name) GTEST_SKIP() << "no DISPLAY (run under scripts/test or scripts/lib/display.sh)";
        display_ = XOpenDisplay(nullptr);
        if (!display_) GTEST_SKIP() << "cannot open DISPLAY " << name;
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }
    Display* display_ = nullptr;
};

TEST_F(X11WindowsTest, FindsAMappedWindowByTitleAndClass) {
    const std::string title = "yonu x11 windows test " + std::to_string(getpid());
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 30, 320, 200, 0, 0, 0);
    XStoreName(display_, w, title.c_str());
    char res_name[] = "yonu-test";
    char res_class[] = "YonuTestClass";
    XClassHint hint{res_name, res_class};
    XSetClassHint(display_, w, &hint);
    XMapWindow(display_, w);
    XSync(display_, False);

    auto found = find_x11_window(display_, title, "YonuTestClass");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->client_width, 320);
    EXPECT_EQ(found->client_height, 200);
    EXPECT_EQ(found->right - found->left, 320);
    EXPECT_EQ(found->bottom - found->top, 200);
    EXPECT_FALSE(find_x11_window(display_, title, "OtherClass").has_value());
    EXPECT_TRUE(find_x11_window(display_, title, "").has_value());

    XDestroyWindow(display_, w);
    XSync(display_, False);
    EXPECT_FALSE(find_x11_window(display_, title, "").has_value());
}

// Without the trap Xlib's default error handler ends the process on the
// BadWindow these requests raise.
TEST_F(X11WindowsTest, AWindowThatIsGoneIsNoWindowAndNoCrash) {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
    XSync(display_, False);
    XDestroyWindow(display_, w);
    XSync(display_, False);
    EXPECT_FALSE(describe_x11_window(display_, w, "", "").has_value());
    EXPECT_FALSE(describe_x11_window(display_, w, "", "AnyClass").has_value());
    // The display still works afterwards.
    EXPECT_GT(x11_screen_size(display_).w, 0);
}

}  // namespace
}  // namespace yonu::rec
