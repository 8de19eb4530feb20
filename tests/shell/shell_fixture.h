#pragma once
// What the shell's unit tests share: a private folder, the debug log read
// back, the UI thread's timers on a fake clock (the UI loop is a
// run_until() on them) and an application state with every slot empty.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "browser/fake_layered_windows.h"
#include "desktop/shell/app_state.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/shell/ui_task_queue.h"
#include "desktop/util/debug_log.h"
#include "fake_host_windows.h"
#include "platform/display.h"
#include "platform/host_window.h"
#include "platform/layered_window.h"
#include "platform/ui_timers.h"
#include "util/fake_clock.h"

namespace yonu::testing {

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("yonu-shell-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        log_path_ = (dir_ / "debug.log").string();
        set_debug_log_path_for_tests(log_path_);
        clock_ = std::make_shared<FakeClock>();
        previous_timers_ = platform::set_ui_timers(std::make_shared<platform::UiTimers>(clock_));
        model_ = std::make_shared<platform::DisplayModel>();
        primary_ = model_->add_monitor({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, true);
        previous_display_ = platform::set_current_display(model_);
        previous_layered_ = platform::set_layered_windows(std::make_shared<FakeLayeredWindows>(model_));
        hosts_ = std::make_shared<FakeHostWindows>(model_);
        previous_hosts_ = platform::set_host_windows(hosts_);
        reset_app();
        create_task_window();
    }
    void TearDown() override {
        destroy_task_window();
        drain_now();
        reset_app();
        platform::set_ui_timers(previous_timers_);
        platform::set_host_windows(previous_hosts_);
        platform::set_layered_windows(previous_layered_);
        platform::set_current_display(previous_display_);
        set_debug_log_path_for_tests("");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void reset_app() {
        set_shell_tasks_stopping(false);
        g_app.tray.reset();
        g_app.lcu.reset();
        g_app.recorder.reset();
        g_app.config.reset();
        g_app.upload_queue.reset();
        g_app.update_checker.reset();
        g_app.reporter_ops.reset();
        g_app.client.reset();
        g_app.browser_alive = false;
        set_auth_token_member("");
        set_riot_id_member("");
        g_app.logged_in = false;
        g_app.linked_riot_id.clear();
        g_app.in_game_pipeline = false;
        g_app.quit_requested = false;
        g_finalize_inflight = 0;
    }

    // Runs the UI thread's posted work until `done` or the real bound passes.
    bool run_until(std::function<bool()> const& done,
                   std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            platform::ui_timers().run_due();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void drain_now() {
        platform::ui_timers().run_due();
        drain_ui_tasks();
    }

    std::string log_text() const {
        std::ifstream in(log_path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool logged(std::string const& line) const { return log_text().find(line) != std::string::npos; }
    int count_logged(std::string const& line) const {
        std::string const text = log_text();
        int n = 0;
        for (auto pos = text.find(line); pos != std::string::npos; pos = text.find(line, pos + 1)) ++n;
        return n;
    }
    void clear_log() { std::ofstream(log_path_, std::ios::trunc); }

    std::string path(std::string const& name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
    std::string log_path_;
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<platform::UiTimers> previous_timers_;
    std::shared_ptr<platform::DisplayModel> model_;
    platform::MonitorId primary_ = 0;
    std::shared_ptr<FakeHostWindows> hosts_;
    std::shared_ptr<platform::Display> previous_display_;
    std::shared_ptr<platform::LayeredWindowSystem> previous_layered_;
    std::shared_ptr<platform::HostWindows> previous_hosts_;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
};

}  // namespace yonu::testing
