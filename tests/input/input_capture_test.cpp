// Key capture: the real X input source under the test display, driven by
// xdotool (XTest), with the fake game window; a scripted source for the cap.
#include "desktop/input/input_capture.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "browser/fake_layered_windows.h"
#include "desktop/browser/layered_cef.h"
#include "input_test_support.h"
#include "platform/child_process.h"
#include "recording/game_window.h"

namespace yonu {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool run(std::string const& command) { return std::system(command.c_str()) == 0; }

// Waits (bounded) until the capture holds n events.
bool wait_size(InputCapture const& c, std::size_t n) {
    for (int i = 0; i < 300; ++i) {
        if (c.size() >= n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return c.size() >= n;
}

class KeyCaptureX : public ::testing::Test {
protected:
    void SetUp() override {
        char const* d = std::getenv("DISPLAY");
        if (!d || !*d || !run("xdotool getmouselocation >/dev/null 2>&1")) GTEST_SKIP() << "no X display";
        platform::SpawnOptions o;
        o.argv = {std::string(YONU_BIN_DIR) + "/yonu_fake_game_window",
                  "--second-window",
                  "--width",
                  "320",
                  "--height",
                  "200"};
        o.stdout_mode = platform::StreamMode::Pipe;
        ASSERT_TRUE(game_.start(o));
        std::string line;
        for (std::string* out : {&line, &game_window_, &second_window_, &inner_window_}) {
            line.clear();
            ASSERT_EQ(game_.read_stdout_line(line, 10s), platform::PipeRead::Data);
            while (!line.empty() && line.back() == '\n') line.pop_back();
            *out = line.substr(line.find(' ') + 1);
        }
        detail::forget_lol_hwnd();
        focus(game_window_);
    }
    void TearDown() override {
        game_.kill();
        game_.wait_for(5s);
        detail::forget_lol_hwnd();
    }
    void focus(std::string const& window) { ASSERT_TRUE(run("xdotool windowfocus --sync " + window)); }
    // Another client's window.
    std::string other_window() {
        if (!other_.open("notes", "editor", "Editor")) return "0";
        return std::to_string(other_.window());
    }

    platform::ChildProcess game_;
    std::string game_window_, second_window_, inner_window_;
    test::GameWindow other_;
};

TEST_F(KeyCaptureX, BoundKeysAndButtonsAreRecordedWhileTheGameHasTheFocus) {
    LogCapture log;
    InputCapture cap;
    int64_t const base = now_ms() - 1500;
    cap.start(base, default_keybinds());
    EXPECT_TRUE(log.has("[Input] captura de teclas iniciada (20 teclas, fonte: padrao)")) << log.text();

    // The press is stamped when the hook sees it: after it was sent, and
    // before the capture shows it.
    int64_t const before = now_ms() - base;
    ASSERT_TRUE(run("xdotool keydown q"));
    ASSERT_TRUE(wait_size(cap, 1));
    int64_t const after = now_ms() - base;
    auto ev = cap.events_json();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_GE(ev[0][0].get<int64_t>(), before);
    EXPECT_LE(ev[0][0].get<int64_t>(), after);
    EXPECT_EQ(ev[0][1], 0);
    EXPECT_EQ(ev[0][2], 1);
    EXPECT_EQ(ev[0][3], 0);

    // A repeated press adds nothing; the release does. Under Ctrl+Shift the
    // mask is 5 although the bind has none; the modifiers themselves are not
    // bound.
    ASSERT_TRUE(run("xdotool keydown q keyup q keydown ctrl+shift+q keyup ctrl+shift+q"));
    ASSERT_TRUE(wait_size(cap, 4));
    ev = cap.events_json();
    ASSERT_EQ(ev.size(), 4u) << ev.dump();
    EXPECT_EQ(ev[1][2], 0);
    EXPECT_EQ(ev[2][1], 0);
    EXPECT_EQ(ev[2][2], 1);
    EXPECT_EQ(ev[2][3], 5);

    // The right button is button 2 (key 16); wheel turns and unbound keys
    // are not recorded.
    ASSERT_TRUE(run("xdotool click 4 click 5 key z click 3"));
    ASSERT_TRUE(wait_size(cap, 6));
    ev = cap.events_json();
    ASSERT_EQ(ev.size(), 6u) << ev.dump();
    EXPECT_EQ(ev[4][1], 16);
    EXPECT_EQ(ev[4][2], 1);
    EXPECT_EQ(ev[5][1], 16);
    EXPECT_EQ(ev[5][2], 0);

    // The game's second window counts; another client's does not.
    focus(second_window_);
    ASSERT_TRUE(run("xdotool key w"));
    ASSERT_TRUE(wait_size(cap, 8));
    focus(other_window());
    ASSERT_TRUE(run("xdotool key e click 1"));
    // Focus on an inner window of the game's: its top-level window counts.
    focus(inner_window_);
    ASSERT_TRUE(run("xdotool key r"));
    ASSERT_TRUE(wait_size(cap, 10));
    ev = cap.events_json();
    ASSERT_EQ(ev.size(), 10u) << ev.dump();
    EXPECT_EQ(ev[6][1], 1);  // W
    EXPECT_EQ(ev[8][1], 3);  // R: the E and the click went to the other window

    auto const keys = cap.keys_json();
    EXPECT_EQ(keys["keys"].size(), 20u);
    EXPECT_EQ(keys["keys"][16], (nlohmann::json{{"label", "M2"}, {"mouse", true}}));
    EXPECT_EQ(keys["binds"][0], (nlohmann::json{{"event", "evtCastSpell1"}, {"mods", 0}, {"key", 0}}));
    EXPECT_EQ(keys["source"], "padrao");
    EXPECT_EQ(keys["fromConfig"], false);

    cap.stop();
    EXPECT_TRUE(log.has("[Input] captura de teclas encerrada (10 transicoes)")) << log.text();
    EXPECT_FALSE(log.has("SetWindowsHookExW"));
    // After stop nothing more is stored, and the events stay readable.
    ASSERT_TRUE(run("xdotool key q"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(cap.size(), 10u);
}

// A click on a window that takes button presses gives its client the
// pointer until the release (the server's implicit grab), as every click on
// a game does: releases and later clicks must still reach the capture.
TEST_F(KeyCaptureX, ClicksOnAGameWindowThatTakesThemArriveWithTheirReleases) {
    InputCapture cap;
    cap.start(now_ms(), default_keybinds());
    ASSERT_TRUE(run("xdotool mousemove --window " + game_window_ + " 60 60"));
    ASSERT_TRUE(run("xdotool click 3 click 3 click 1 key q"));
    ASSERT_TRUE(wait_size(cap, 8));
    std::this_thread::sleep_for(50ms);
    cap.stop();
    auto const ev = cap.events_json();
    ASSERT_EQ(ev.size(), 8u) << ev.dump();
    int const keys[] = {16, 16, 16, 16, 15, 15, 0, 0};  // M2 twice, M1, Q
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i][1], keys[i]);
        EXPECT_EQ(ev[i][2], i % 2 ? 0 : 1);
    }
}

// ------------------------------------------------------------ scripted

// Sends `transitions` alternating presses and releases of one key, counts
// them in `delivered` once they are handed over, then waits for the wake
// descriptor. `start_delay` holds the hook thread before the source exists,
// as a slow display would.
class ScriptedSource : public platform::InputHookSource {
public:
    explicit ScriptedSource(int transitions, bool hooked = true, std::shared_ptr<std::atomic<int>> delivered = {})
        : n_(transitions), hooked_(hooked), delivered_(std::move(delivered)) {}
    bool keyboard_hooked() const override { return hooked_; }
    bool mouse_hooked() const override { return hooked_; }
    int modifiers() const override { return 0; }
    void run(std::atomic<bool> const& running, int wake_fd, KeyboardProc const& keyboard, MouseProc const&) override {
        for (int i = 0; i < n_; ++i) keyboard(i % 2 ? platform::kWmKeyUp : platform::kWmKeyDown, 'Q');
        if (delivered_) *delivered_ += n_;
        pollfd p{wake_fd, POLLIN, 0};
        while (running.load() && poll(&p, 1, 5000) == 0) {}
    }

private:
    int n_;
    bool hooked_;
    std::shared_ptr<std::atomic<int>> delivered_;
};

// Waits (bounded) until the source has handed over n transitions.
bool wait_delivered(std::atomic<int> const& delivered, int n) {
    for (int i = 0; i < 500 && delivered.load() < n; ++i) std::this_thread::sleep_for(10ms);
    return delivered.load() >= n;
}

std::size_t thread_count_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto const& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A joined thread leaves /proc/self/task a moment after join() returns (the
// kernel wakes the joiner before it reaps the task), so the count is read
// again, bounded, until it reaches `expected`.
std::size_t thread_count(std::size_t expected = 0) {
    std::size_t n = thread_count_now();
    for (int i = 0; i < 200 && expected != 0 && n > expected; ++i) {
        std::this_thread::sleep_for(10ms);
        n = thread_count_now();
    }
    return n;
}

class KeyCaptureScripted : public ::testing::Test {
protected:
    void SetUp() override {
        auto model = std::make_shared<platform::DisplayModel>();
        model->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040});
        previous_display_ = platform::set_current_display(model);
        windows_ = std::make_shared<testing::FakeLayeredWindows>(model);
        game_ = windows_->add_app_window({0, 0, 800, 600}, "League of Legends (TM) Client", "RiotWindowClass");
        windows_->foreground = game_;
        previous_windows_ = platform::set_layered_windows(windows_);
        previous_lookup_ =
            platform::set_game_window_lookup([f = windows_](auto const& spec) { return f->find_game(spec); });
        detail::forget_lol_hwnd();
    }
    void TearDown() override {
        InputCapture::set_source_factory_for_tests(nullptr);
        platform::set_game_window_lookup(previous_lookup_);
        platform::set_layered_windows(previous_windows_);
        platform::set_current_display(previous_display_);
        detail::forget_lol_hwnd();
    }
    std::shared_ptr<platform::Display> previous_display_;
    std::shared_ptr<platform::LayeredWindowSystem> previous_windows_;
    std::shared_ptr<testing::FakeLayeredWindows> windows_;
    platform::GameWindowLookup previous_lookup_;
    platform::WindowId game_ = 0;
};

TEST_F(KeyCaptureScripted, PastTheCapNothingIsStoredAndStopCountsTheStoredEvents) {
    InputCapture::set_source_factory_for_tests([] { return std::make_unique<ScriptedSource>(200010); });
    LogCapture log;
    InputCapture cap;
    cap.start(now_ms(), default_keybinds());
    ASSERT_TRUE(wait_size(cap, InputCapture::kMaxEvents));
    std::this_thread::sleep_for(50ms);
    cap.stop();
    EXPECT_EQ(cap.size(), InputCapture::kMaxEvents);
    EXPECT_TRUE(log.has("[Input] captura de teclas encerrada (200000 transicoes)")) << log.text();
    cap.clear();
    EXPECT_EQ(cap.events_json(), nlohmann::json::array());
}

TEST_F(KeyCaptureScripted, EventsBeforeTheTimeBaseOrWithoutTheGameInFrontAreDropped) {
    auto delivered = std::make_shared<std::atomic<int>>(0);
    InputCapture::set_source_factory_for_tests(
        [delivered] { return std::make_unique<ScriptedSource>(3, false, delivered); });
    LogCapture log;
    InputCapture never;
    EXPECT_EQ(never.keys_json(), (nlohmann::json{{"keys", nlohmann::json::array()},
                                                 {"binds", nlohmann::json::array()},
                                                 {"fromConfig", false},
                                                 {"source", ""}}));
    never.stop();
    EXPECT_FALSE(log.has("[Input] captura de teclas encerrada"));

    // Each case stops only once the source has handed its transitions over,
    // so that what is dropped was seen and refused.
    InputCapture cap;
    cap.start(now_ms() + 60000, default_keybinds());  // the recording starts in a minute
    ASSERT_TRUE(wait_delivered(*delivered, 3));
    cap.stop();
    EXPECT_EQ(cap.size(), 0u);
    EXPECT_TRUE(log.has("[Input] SetWindowsHookExW(teclado) falhou"));

    windows_->foreground = 0;
    cap.start(now_ms(), default_keybinds());
    ASSERT_TRUE(wait_delivered(*delivered, 6));
    cap.stop();
    EXPECT_EQ(cap.size(), 0u);

    // A restart logs the end of the old run and the start of the new one.
    windows_->foreground = game_;
    log.clear();
    cap.start(now_ms(), default_keybinds());
    ASSERT_TRUE(wait_size(cap, 3));
    cap.start(now_ms(), default_keybinds());
    cap.stop();
    std::vector<std::string> lines;
    for (auto const& l : log.lines())
        if (l.rfind("[Input] captura", 0) == 0) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "[Input] captura de teclas encerrada (3 transicoes)");
    EXPECT_EQ(lines[2], "[Input] captura de teclas iniciada (20 teclas, fonte: padrao)");
}

// The recording's start worker starts the capture while the UI thread may
// stop it (the game ends as a slow engine start completes): neither order
// nor overlap may leave a hook thread unjoined.
TEST_F(KeyCaptureScripted, StartAndStopFromTwoThreadsLeaveNoThreadAndCaptureAgain) {
    auto delivered = std::make_shared<std::atomic<int>>(0);
    InputCapture::set_source_factory_for_tests([] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return std::make_unique<ScriptedSource>(0);
    });
    std::size_t const threads_before = thread_count();
    {
        InputCapture cap;
        std::atomic<bool> go{false};
        std::thread starter([&] {
            while (!go) {}
            for (int i = 0; i < 1000; ++i) cap.start(now_ms(), default_keybinds());
        });
        std::thread stopper([&] {
            while (!go) {}
            for (int i = 0; i < 1000; ++i) cap.stop();
        });
        go = true;
        starter.join();
        stopper.join();
        cap.stop();
        EXPECT_FALSE(cap.running.load());
        EXPECT_EQ(thread_count(threads_before), threads_before);

        // The same capture records again afterwards.
        InputCapture::set_source_factory_for_tests(
            [delivered] { return std::make_unique<ScriptedSource>(3, true, delivered); });
        cap.start(now_ms(), default_keybinds());
        ASSERT_TRUE(wait_size(cap, 3));
        cap.stop();
        EXPECT_EQ(cap.size(), 3u);
    }
    EXPECT_EQ(thread_count(threads_before), threads_before);
}

}  // namespace
}  // namespace yonu
