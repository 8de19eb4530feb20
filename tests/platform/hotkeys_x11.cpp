// F8 grabbed on the real display: a press injected through XTEST reaches
// the handler on the UI thread's timers, with Num Lock on too; a key
// another client grabbed first cannot be registered; the bell rings on the
// display.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/hotkeys.h"
#include "platform/ui_timers.h"

// Xlib's macros (None, Bool, ...) after the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace yonu::platform {
namespace {

using std::chrono::milliseconds;

class X11HotkeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        dpy = XOpenDisplay(nullptr);
        if (!dpy) GTEST_SKIP() << "no display";
        timers_ = set_ui_timers(std::make_shared<UiTimers>());
    }
    void TearDown() override {
        if (!dpy) return;
        set_ui_timers(timers_);
        XCloseDisplay(dpy);
    }
    void tap(KeySym sym) {
        KeyCode const code = XKeysymToKeycode(dpy, sym);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
    }
    bool run_until(std::function<bool()> const& done) {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            ui_timers().run_due();
            std::this_thread::sleep_for(milliseconds(5));
        }
        return true;
    }

    ::Display* dpy = nullptr;
    std::shared_ptr<UiTimers> timers_;
};

TEST_F(X11HotkeysTest, APressOfF8ReachesIdOneOnTheUiThread) {
    auto keys = make_x11_hotkeys();
    std::vector<int> pressed;
    std::thread::id const ui = std::this_thread::get_id();
    bool on_ui = true;
    keys->set_handler([&](int id) {
        pressed.push_back(id);
        on_ui = on_ui && std::this_thread::get_id() == ui;
    });
    ASSERT_TRUE(keys->register_hotkey(1, 0, kVkF8));
    EXPECT_FALSE(keys->register_hotkey(1, 0, kVkF8));  // the id is taken
    tap(XK_F8);
    ASSERT_TRUE(run_until([&] { return pressed.size() == 1; }));
    EXPECT_EQ(pressed[0], 1);
    EXPECT_TRUE(on_ui);

    // With Num Lock on the press still counts.
    tap(XK_Num_Lock);
    tap(XK_F8);
    tap(XK_Num_Lock);
    ASSERT_TRUE(run_until([&] { return pressed.size() == 2; }));

    // Given back: presses no longer arrive.
    EXPECT_TRUE(keys->unregister_hotkey(1));
    EXPECT_FALSE(keys->unregister_hotkey(1));
    tap(XK_F8);
    std::this_thread::sleep_for(milliseconds(200));
    ui_timers().run_due();
    EXPECT_EQ(pressed.size(), 2u);
}

// X repeats a held key about twenty times a second: holding F8 is still
// one press, and two taps are two.
TEST_F(X11HotkeysTest, AHeldKeyIsOnePressWhateverTheServerRepeats) {
    KeyCode const code = XKeysymToKeycode(dpy, XK_F8);
    XKeyboardState kb{};
    XGetKeyboardControl(dpy, &kb);
    ASSERT_EQ(kb.global_auto_repeat, AutoRepeatModeOn) << "the server must repeat held keys for this test";
    ASSERT_TRUE(kb.auto_repeats[code / 8] & (1 << (code % 8))) << "F8 must be a repeating key for this test";

    auto keys = make_x11_hotkeys();
    int pressed = 0;
    keys->set_handler([&](int) { ++pressed; });
    ASSERT_TRUE(keys->register_hotkey(1, 0, kVkF8));
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XSync(dpy, False);
    // Well past the server's repeat delay, so that it repeats many times.
    auto const until = std::chrono::steady_clock::now() + milliseconds(2500);
    while (std::chrono::steady_clock::now() < until) {
        ui_timers().run_due();
        std::this_thread::sleep_for(milliseconds(20));
    }
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(milliseconds(300));
    ui_timers().run_due();
    EXPECT_EQ(pressed, 1);

    tap(XK_F8);
    tap(XK_F8);
    ASSERT_TRUE(run_until([&] { return pressed == 3; })) << pressed;
    std::this_thread::sleep_for(milliseconds(200));
    ui_timers().run_due();
    EXPECT_EQ(pressed, 3);
    EXPECT_TRUE(keys->unregister_hotkey(1));
}

TEST_F(X11HotkeysTest, AKeyAnotherClientGrabbedCannotBeRegistered) {
    KeyCode const code = XKeysymToKeycode(dpy, XK_F8);
    XGrabKey(dpy, code, 0, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    auto keys = make_x11_hotkeys();
    EXPECT_FALSE(keys->register_hotkey(1, 0, kVkF8));
    XUngrabKey(dpy, code, 0, DefaultRootWindow(dpy));
    XSync(dpy, False);
    // Released by the other client: now it can.
    EXPECT_TRUE(keys->register_hotkey(1, 0, kVkF8));
    EXPECT_TRUE(keys->unregister_hotkey(1));
}

// The bell is the X server's: it tells every client that asked (the desktop
// plays the sound or flashes the screen from it) with an XKB bell event.
class BeepTest : public X11HotkeysTest {
protected:
    void SetUp() override {
        X11HotkeysTest::SetUp();
        if (!dpy) return;
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        ASSERT_TRUE(XkbQueryExtension(dpy, &opcode, &xkb_event_, &error, &major, &minor));
        ASSERT_TRUE(XkbSelectEvents(dpy, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask));
        XSync(dpy, False);
    }
    // Bells the server reported until `wait` passed with none more.
    int bells_heard(std::chrono::milliseconds wait) {
        int bells = 0;
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        for (;;) {
            while (XPending(dpy) > 0) {
                XEvent e;
                XNextEvent(dpy, &e);
                auto const* xkb = reinterpret_cast<XkbAnyEvent const*>(&e);
                if (e.type == xkb_event_ && xkb->xkb_type == XkbBellNotify) ++bells;
            }
            if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return bells;
        }
    }
    int xkb_event_ = 0;
};

TEST_F(BeepTest, TheBellRingsOnTheDisplayAndASinkTakesItInstead) {
    beep();
    EXPECT_EQ(bells_heard(milliseconds(2000)), 1);

    int captured = 0;
    auto previous = set_beep_sink([&] { ++captured; });
    beep();
    beep();
    EXPECT_EQ(captured, 2);
    EXPECT_EQ(bells_heard(milliseconds(300)), 0);
    set_beep_sink(previous);
}

}  // namespace
}  // namespace yonu::platform
