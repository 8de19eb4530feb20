#pragma once
// The desktop the window tests run on: one 1920x1080 monitor with a
// 40-pixel taskbar at the bottom (work area 1920x1040), the layered-window
// model on it, UI timers on a fake clock, the debug log in a temporary file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "desktop/browser/js_bridge.h"
#include "desktop/browser/layered_cef.h"
#include "desktop/util/debug_log.h"
#include "fake_layered_windows.h"
#include "fake_web_engine.h"
#include "platform/display.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"
#include "util/fake_clock.h"

namespace yonu::testing {

class LayeredDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        model = std::make_shared<platform::DisplayModel>();
        primary = model->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true);
        previous_display = platform::set_current_display(model);
        fake = std::make_shared<FakeLayeredWindows>(model);
        previous_layered = platform::set_layered_windows(fake);
        previous_lookup = platform::set_game_window_lookup([f = fake](auto const& spec) { return f->find_game(spec); });
        clock = std::make_shared<FakeClock>();
        timers = std::make_shared<platform::UiTimers>(clock);
        previous_timers = platform::set_ui_timers(timers);
        auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_path = (std::filesystem::temp_directory_path() / (std::string("yonu-") + info->test_suite_name() + "-" +
                                                              info->name() + "-" + std::to_string(::getpid()) + ".log"))
                       .string();
        std::filesystem::remove(log_path);
        set_debug_log_path_for_tests(log_path);
        set_trusted_origins({"https://app.yonu.gg"});
        detail::forget_lol_hwnd();
    }
    void TearDown() override {
        detail::forget_lol_hwnd();
        platform::set_ui_timers(previous_timers);
        platform::set_game_window_lookup(previous_lookup);
        platform::set_layered_windows(previous_layered);
        platform::set_current_display(previous_display);
        set_debug_log_path_for_tests("");
        std::filesystem::remove(log_path);
    }

    std::string log() const {
        std::ifstream f(log_path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Steps the fake clock by `d`, stopping at every timer that comes due
    // on the way so each fires when it should.
    void advance(std::chrono::milliseconds d) {
        auto left = d;
        for (int guard = 0; guard < 100000; ++guard) {
            timers->run_due();
            auto next = timers->next_due();
            if (!next || *next > left) break;
            auto const step = std::max(*next, std::chrono::milliseconds(0));
            clock->advance(step);
            left -= step;
            if (step.count() == 0) continue;
        }
        clock->advance(left);
        timers->run_due();
    }

    std::shared_ptr<platform::DisplayModel> model;
    platform::MonitorId primary = 0;
    std::shared_ptr<FakeLayeredWindows> fake;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<platform::UiTimers> timers;
    std::string log_path;

private:
    std::shared_ptr<platform::Display> previous_display;
    std::shared_ptr<platform::LayeredWindowSystem> previous_layered;
    platform::GameWindowLookup previous_lookup;
    std::shared_ptr<platform::UiTimers> previous_timers;
};

}  // namespace yonu::testing
