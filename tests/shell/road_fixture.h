#pragma once
// The road of a match on the shell's harness: every window effect, page
// event, debugger line, hotkey registration and beep recorded; the
// hand-over entries of the in-game pipeline recorded too.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/league/live_game.h"
#include "desktop/shell/champ_select_poller.h"
#include "desktop/shell/coach_bookmark.h"
#include "desktop/shell/gameflow_handler.h"
#include "desktop/shell/match_effects.h"
#include "desktop/shell/match_road.h"
#include "desktop/shell/shell_tasks.h"
#include "desktop/util/strings.h"
#include "platform/hotkeys.h"
#include "platform/system_info.h"
#include "shell_fixture.h"

namespace yonu::testing {

// Hotkeys in memory: registrations are recorded, a key can be held by
// "another program", and a press runs the handler the way the facility
// delivers it (posted to the UI thread's timers).
class FakeHotkeys : public platform::HotkeySystem {
public:
    bool register_hotkey(int id, unsigned modifiers, unsigned vk) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("register " + std::to_string(id) + " " + std::to_string(modifiers) + " " + std::to_string(vk));
        if (held_elsewhere || registered.count(id)) return false;
        registered.insert(id);
        return true;
    }
    bool unregister_hotkey(int id) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("unregister " + std::to_string(id));
        return registered.erase(id) > 0;
    }
    void set_handler(Handler h) override {
        std::lock_guard<std::mutex> lock(mutex);
        handler = std::move(h);
    }
    // A press of the key registered for `id` (nothing when it is not).
    void press(int id) {
        Handler h;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!registered.count(id)) return;
            h = handler;
        }
        platform::ui_timers().post([h, id] {
            if (h) h(id);
        });
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::set<int> registered;
    bool held_elsewhere = false;
    Handler handler;
};

class RoadTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        hotkeys = std::make_shared<FakeHotkeys>();
        previous_hotkeys_ = platform::set_hotkeys(hotkeys);
        platform::set_debug_output_sink([this](std::string const& s) { record("debug:" + s); });
        platform::set_beep_sink([this] { record("beep"); });
        MatchEffects& fx = match_effects();
        fx.show_match_found = [this](std::string const& url) { record("toast:" + url); };
        fx.hide_match_found = [this] { record("hide_toast"); };
        fx.show_compact_window = [this](std::string const& url) { record("compact:" + url); };
        fx.hide_compact_window = [this] { record("hide_compact"); };
        fx.navigate = [this](std::string const& url) { record("nav:" + url); };
        fx.set_tooltip = [this](std::wstring const& t) { record("tooltip:" + wide_to_utf8(t)); };
        fx.hide_overlay = [this] { record("hide_overlay"); };
        fx.send_main = [this](std::string const& e, std::string const& p) { record("main:" + e + " " + p); };
        fx.send_compact = [this](std::string const& e, std::string const& p) { record("champ:" + e + " " + p); };
        g_match_road = {};
        wire_match_road();
        g_match_road.stop_in_game_pipeline = [this](std::string const& reason) {
            record("stop_pipeline:" + reason);
            g_app.in_game_pipeline = false;
        };
        g_match_road.finish_recording_async = [this](nlohmann::json const& gd, std::string const& reason, bool err) {
            record("finish:" + gd.dump() + " " + reason + " " + (err ? "1" : "0"));
        };
        g_match_road.show_game_overlay = [this] { record("overlay"); };
        g_match_road.make_live_event_callback = [this](bool record_game) {
            record(std::string("live_callback:") + (record_game ? "record" : "skip"));
            return LiveGameService::EventCallback([](GameEvent const&) {});
        };
        ::setenv("YONU_WEB_ORIGIN", "https://app.test", 1);
        ::setenv("YONU_LIVE_CLIENT_ORIGIN", "https://127.0.0.1:1", 1);
        // Nothing leaves the machine: checks a phase starts find no service.
        ::setenv("YONU_API_BASE", "https://127.0.0.1:1/api", 1);
    }
    void TearDown() override {
        stop_champ_select_polling();
        unregister_bookmark_hotkey();
        ASSERT_TRUE(wait_shell_tasks(std::chrono::seconds(20)));
        if (g_app.live_game) g_app.live_game->stop();
        g_app.live_game.reset();
        g_app.coaching.reset();
        g_app.store.reset();
        g_app.last_phase = GameflowPhase::None;
        g_app.last_champ_select = ChampSelectDto{};
        g_app.game_data = nullptr;
        g_app.room_window_opened = false;
        g_agent_mode = false;
        g_match_road = {};
        match_effects() = real_match_effects();
        platform::set_beep_sink(nullptr);
        platform::set_debug_output_sink(nullptr);
        platform::set_hotkeys(previous_hotkeys_);
        ::unsetenv("YONU_WEB_ORIGIN");
        ::unsetenv("YONU_LIVE_CLIENT_ORIGIN");
        ::unsetenv("YONU_API_BASE");
        ShellTest::TearDown();
    }

    void record(std::string what) {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        calls_.push_back(std::move(what));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        auto out = std::move(calls_);
        calls_.clear();
        return out;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(calls_mutex_);
        return calls_;
    }
    bool seen(std::string const& what) {
        for (auto const& c : calls())
            if (c == what) return true;
        return false;
    }

    // One notification through the polling thread's entry, then the UI thread.
    void phase(GameflowPhase p, nlohmann::json doc = nlohmann::json::object()) {
        on_gameflow_change(p, doc);
        drain_now();
        drain_now();
    }

    std::shared_ptr<FakeHotkeys> hotkeys;

private:
    std::shared_ptr<platform::HotkeySystem> previous_hotkeys_;
    std::mutex calls_mutex_;
    std::vector<std::string> calls_;
};

}  // namespace yonu::testing
