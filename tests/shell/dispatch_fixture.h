#pragma once
// A dispatcher with everything around it recorded: the pages' events by
// channel, the desktop operations by name, the closures posted to the UI
// thread (drained by hand), a fake clock and a recordings library of its own.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/browser/client.h"
#include "desktop/shell/ui_commands.h"
#include "desktop/shell/ui_events.h"
#include "recording/library_fixture.h"
#include "util/fake_clock.h"

namespace yonu::testing {

struct SentEvent {
    std::string channel;  // "main", "champ", "overlay", "queue"
    std::string event;
    std::string payload;
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingSink {
public:
    PageSink make(AppState& app) {
        auto rec = [this](char const* channel) {
            return [this, channel](std::string const& e, std::string const& p) {
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back({channel, e, p});
            };
        };
        return PageSink(app, rec("main"), rec("champ"), rec("overlay"), rec("queue"));
    }
    std::vector<SentEvent> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }
    std::mutex mutex;
    std::vector<SentEvent> sent;
};

class FakeOps : public DesktopOps {
public:
    void hide_toast(Toast t) override { call("hide_toast:" + std::to_string(static_cast<int>(t))); }
    void show_clip_ready_toast(std::string const& url) override { call("clip_ready:" + url); }
    void show_upload_queue(std::string const& url) override { call("upload_queue:" + url); }
    void show_champ_select_window(std::string const& url) override { call("champ_select:" + url); }
    void hide_tray_panel() override { call("hide_tray_panel"); }
    bool tray_needs_elevation() override { return needs_elevation; }
    platform::WindowId main_window() override { return window; }
    void show_host_window_front() override { call("show_front"); }
    void hide_host_window_to_tray() override { call("hide_to_tray"); }
    void show_cef_browser() override { call("show_cef_browser"); }
    void reset_host_window_size() override { call("reset_size"); }
    void anunciar_dica_da_bandeja() override { call("tray_hint"); }
    void apply_auth_token(std::string const& token, char const* via) override { call("auth:" + token + ":" + via); }
    void apply_update_now() override { call("apply_update"); }
    std::string update_pronta() override { return update_version; }
    void on_tray_menu(TrayMenuId id) override { call("tray_menu:" + std::to_string(static_cast<int>(id))); }
    void restart_as_admin() override { call("admin"); }
    void quit_main_loop() override { call("quit"); }
    std::wstring pasta_do_lol() override { return lol_folder; }
    // The folder search on a worker; `search_hold` (when set) runs there first.
    std::function<std::wstring()> busca_da_pasta_do_lol() override {
        return [hold = search_hold, folder = lol_folder] {
            if (hold) hold();
            return folder;
        };
    }
    void lembrar_pasta_do_lol(std::wstring const& folder) override {
        call("remember_folder");
        remembered = folder;
    }
    std::string perguntar_pasta_do_lol(std::wstring& folder) override {
        call("ask_folder");
        folder = asked_folder;
        return ask_error;
    }
    std::optional<std::string> escolher_pasta(std::string const& title, std::string const& start) override {
        call("pick:" + title + ":" + start);
        return picked;
    }
    void open_in_file_manager(std::string const& folder) override { call("open:" + folder); }
    void reveal_in_file_manager(std::string const& file) override { call("reveal:" + file); }
    std::vector<platform::CaptureSource> capture_sources() override { return sources; }

    void call(std::string what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(what));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        auto out = std::move(calls);
        calls.clear();
        return out;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    platform::WindowId window = 0;
    bool needs_elevation = false;
    std::string update_version;
    std::wstring lol_folder;
    std::function<void()> search_hold;
    std::wstring remembered;
    std::wstring asked_folder;
    std::string ask_error;
    std::optional<std::string> picked;
    std::vector<platform::CaptureSource> sources;
};

class DispatchTest : public LibraryFixture {
protected:
    DispatchTest() : LibraryFixture("yonu_dispatch_") {}

    void SetUp() override {
        LibraryFixture::SetUp();
        clock = std::make_shared<FakeClock>();
        ctx = std::make_unique<IpcContext>(IpcContext{
            .app = app,
            .sink = sink.make(app),
            .post =
                [this](UiTask t) {
                    std::lock_guard<std::mutex> lock(post_mutex);
                    posted.push_back(std::move(t));
                },
            .ops = ops,
            .workers = std::make_shared<DispatchWorkers>(),
            .clock = clock,
            .cutter = {},
            .coaching = nullptr,
            .agent_snapshot = {},
        });
    }
    void TearDown() override {
        finish_workers();
        LibraryFixture::TearDown();
    }

    void with_client() {
        app.client = std::make_shared<YonuClient>([] {});
    }

    void ipc(std::string const& name, std::string const& payload = "") { handle_yonu_ipc(*ctx, name, payload); }

    // Waits (bounded) for the workers, then runs what they posted.
    void drain() {
        ASSERT_TRUE(ctx->workers->wait(std::chrono::seconds(20)));
        run_posted();
    }
    void run_posted() {
        for (;;) {
            std::deque<UiTask> batch;
            {
                std::lock_guard<std::mutex> lock(post_mutex);
                batch.swap(posted);
            }
            if (batch.empty()) return;
            for (auto& t : batch) t();
        }
    }
    void finish_workers() {
        if (ctx) ctx->workers->wait(std::chrono::seconds(20));
        run_posted();
    }

    std::vector<SentEvent> events() { return sink.take(); }
    // The dispatcher's own lines of the debug log, without their time stamps.
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto at = line.find("[Yonu]");
            if (at != std::string::npos) out.push_back(line.substr(at));
        }
        return out;
    }
    // The one event of that name, on that channel (fails when not exactly one).
    nlohmann::json only(std::vector<SentEvent> const& sent, std::string const& event, std::string const& channel) {
        nlohmann::json found;
        int n = 0;
        for (auto const& s : sent)
            if (s.event == event && s.channel == channel) {
                found = s.json();
                ++n;
            }
        EXPECT_EQ(n, 1) << event << " on " << channel;
        return found;
    }

    AppState app;
    RecordingSink sink;
    FakeOps ops;
    std::shared_ptr<FakeClock> clock;
    std::mutex post_mutex;
    std::deque<UiTask> posted;
    std::unique_ptr<IpcContext> ctx;
};

}  // namespace yonu::testing
