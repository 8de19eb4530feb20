// The auxiliary window and the compact champ-select window on the window
// model, with browser creation recorded instead of done: the dock strip at
// several scales, what a docked window refuses, restore and re-dock, URLs
// and events around the browser's creation, and the free window's default
// and restored placement.
#include "desktop/browser/aux_window.h"

#include <gtest/gtest.h>

#include "desktop/browser/champ_select_window.h"
#include "layered_fixture.h"

namespace yonu {
namespace {

using testing::FakeBrowser;
namespace pl = platform;

class AuxWindowTest : public testing::LayeredDesktopTest {
protected:
    void SetUp() override {
        LayeredDesktopTest::SetUp();
        detail::set_aux_browser_creator([this](web::WindowInfo const& info, std::shared_ptr<web::Client> client,
                                               std::string const& url, web::BrowserSettings const&) {
            created.push_back({info, std::move(client), url});
            return create_ok;
        });
    }
    void TearDown() override {
        champ_select_window::destroy();
        champ_select_window::set_ipc_forward(nullptr);
        detail::set_aux_browser_creator(nullptr);
        LayeredDesktopTest::TearDown();
    }
    // The engine reports the browser of the last creation, with its window.
    std::shared_ptr<FakeBrowser> finish_creation(int id = 21) {
        auto const& c = created.back();
        auto const& i = c.info;
        auto window = model->add_window(pl::Rect{i.x, i.y, i.x + i.width, i.y + i.height}, i.title);
        auto b = std::make_shared<FakeBrowser>(id, c.url);
        b->fake_host->window = window;
        c.client->on_after_created(b);
        return b;
    }
    struct Created {
        web::WindowInfo info;
        std::shared_ptr<web::Client> client;
        std::string url;
    };
    std::vector<Created> created;
    bool create_ok = true;
};

AuxWindow::Config docked_config() {
    AuxWindow::Config c;
    c.class_name = L"YonuTestDocked";
    c.docked = true;
    c.caption_height = 0;
    return c;
}

TEST_F(AuxWindowTest, DockStripAtSeveralScales) {
    struct Case {
        unsigned dpi;
        pl::Rect work;
        pl::Rect strip;
    } const cases[] = {
        {96, {0, 0, 1920, 1040}, {1440, 0, 1920, 1040}},
        {144, {0, 0, 1920, 1040}, {1200, 0, 1920, 1040}},
        {120, {0, 30, 1920, 1080}, {1320, 30, 1920, 1080}},
        {96, {100, 0, 500, 1040}, {100, 0, 500, 1040}},  // narrower than the strip
    };
    for (auto const& c : cases) {
        auto m = std::make_shared<pl::DisplayModel>();
        m->add_monitor({0, 0, 1920, 1080}, c.work, c.dpi, true);
        auto previous = pl::set_current_display(m);
        AuxWindow w;
        w.cfg = docked_config();
        EXPECT_EQ(w.dock_rect(), c.strip) << c.dpi;
        pl::set_current_display(previous);
    }
}

TEST_F(AuxWindowTest, DockedWindowStaysOnTheStrip) {
    auto second = model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96);
    pl::MonitorId dock_on = 0;
    auto cfg = docked_config();
    cfg.monitor_provider = [&] { return dock_on; };
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, cfg, "https://app.yonu.gg/champ-select/compact?source=desktop"));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].info.x, 1440);
    EXPECT_EQ(created[0].info.width, 480);
    EXPECT_EQ(created[0].info.height, 1040);
    EXPECT_FALSE(created[0].info.decorated);
    EXPECT_FALSE(created[0].info.windowless);
    finish_creation();
    ASSERT_NE(w.hwnd, 0u);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{1440, 0, 1920, 1040}));
    EXPECT_EQ(fake->foreground, w.hwnd);  // brought to the front

    // The user can neither move nor resize it.
    EXPECT_FALSE(w.sys_command_allowed(0xF000));  // size
    EXPECT_FALSE(w.sys_command_allowed(0xF012));  // move by dragging
    EXPECT_TRUE(w.sys_command_allowed(0xF020));   // minimize
    EXPECT_EQ(w.hit_test(make_point_param(1450, 5)), HitTest::Client);
    EXPECT_EQ(w.hit_test(make_point_param(1919, 1039)), HitTest::Client);
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    w.min_max_info(min_w, min_h, max_w, max_h);
    EXPECT_EQ(min_w, 480);
    EXPECT_EQ(max_w, 480);
    EXPECT_EQ(min_h, 1040);
    EXPECT_EQ(max_h, 1040);

    // Restoring after a minimize puts it on the client's current monitor.
    model->show_window(w.hwnd, pl::ShowCommand::Minimize);
    w.on_size(AuxWindow::SizeKind::Minimized);
    dock_on = second;
    w.apply_dock_rect();  // minimized: nothing moves
    model->show_window(w.hwnd, pl::ShowCommand::Restore);
    w.on_size(AuxWindow::SizeKind::Restored);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{3360, 0, 3840, 1080}));

    // Display and DPI changes re-dock too.
    model->set_monitor_dpi(second, 144);
    w.on_display_change();
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{3120, 0, 3840, 1080}));
}

TEST_F(AuxWindowTest, EventsBeforeTheBrowserAreDroppedAndTheLastUrlWins) {
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    EXPECT_TRUE(w.browser_creating);
    w.send_to_renderer("early", "{}");
    w.load_url("https://app.yonu.gg/b");
    w.load_url("https://app.yonu.gg/c");
    // A second show while the window is on its way creates nothing more.
    ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/d"));
    EXPECT_EQ(created.size(), 1u);
    auto b = finish_creation();
    EXPECT_TRUE(w.browser_ready);
    EXPECT_FALSE(w.browser_creating);
    EXPECT_TRUE(b->main->sent.empty());
    ASSERT_EQ(b->main->loaded.size(), 1u);
    EXPECT_EQ(b->main->loaded[0], "https://app.yonu.gg/d");
    w.send_to_renderer("now", "{\"x\":1}");
    ASSERT_EQ(b->main->sent.size(), 1u);
    EXPECT_EQ(b->main->sent[0].message.args, (std::vector<std::string>{"now", "{\"x\":1}"}));
}

TEST_F(AuxWindowTest, HideWhileTheWindowIsOnItsWayKeepsItHidden) {
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    w.hide();  // champ select ended before the engine made the window
    finish_creation();
    ASSERT_NE(w.hwnd, 0u);
    EXPECT_FALSE(w.is_visible());
    EXPECT_NE(fake->foreground, w.hwnd);

    // The next show brings it back, docked.
    ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/b"));
    EXPECT_TRUE(w.is_visible());
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{1440, 0, 1920, 1040}));

    // A show after the hide, still before the window exists, wins.
    AuxWindow v;
    ASSERT_TRUE(v.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    v.hide();
    ASSERT_TRUE(v.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    finish_creation(22);
    EXPECT_TRUE(v.is_visible());
}

TEST_F(AuxWindowTest, ShowAgainRedocksAndLoadsInTheSameBrowser) {
    ASSERT_TRUE(champ_select_window::show(nullptr, "https://app.yonu.gg/champ-select/compact?source=desktop"));
    auto b = finish_creation();
    auto* w = champ_select_window::window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(champ_select_window::is_visible());
    EXPECT_EQ(created[0].info.title, "Yonu \xC2\xB7 Champ Select");
    model->set_window_pos(w->hwnd, pl::Rect{0, 0, 100, 100});
    champ_select_window::hide();
    EXPECT_FALSE(champ_select_window::is_visible());
    fake->foreground = 0;

    ASSERT_TRUE(champ_select_window::show(nullptr, "https://app.yonu.gg/champ-select/compact?source=desktop&room=1"));
    EXPECT_EQ(created.size(), 1u);
    EXPECT_TRUE(champ_select_window::is_visible());
    EXPECT_EQ(model->window_rect(w->hwnd), (pl::Rect{1440, 0, 1920, 1040}));
    EXPECT_EQ(fake->foreground, w->hwnd);
    ASSERT_FALSE(b->main->loaded.empty());
    EXPECT_EQ(b->main->loaded.back(), "https://app.yonu.gg/champ-select/compact?source=desktop&room=1");

    champ_select_window::send_to_renderer("champSelect", "{}");
    EXPECT_EQ(b->main->sent.size(), 1u);
    champ_select_window::destroy();
    EXPECT_EQ(b->fake_host->close_calls, 1);
    EXPECT_EQ(champ_select_window::window(), nullptr);
    champ_select_window::send_to_renderer("gone", "{}");  // nothing to send to
    EXPECT_FALSE(champ_select_window::is_visible());
}

TEST_F(AuxWindowTest, PageCommandsReachTheForwardSetBeforeOrAfter) {
    set_trusted_origins({"https://app.yonu.gg"});
    std::vector<std::string> got;
    champ_select_window::set_ipc_forward([&](std::string const& n, std::string const&) { got.push_back("a:" + n); });
    ASSERT_TRUE(champ_select_window::show(nullptr, "https://app.yonu.gg/champ-select/compact?source=desktop"));
    auto b = finish_creation();
    auto client = created.back().client;
    web::ProcessMessage m{"yonu_ipc", {"lockIn", "{}"}};
    client->on_process_message_received(b, b->main, web::ProcessId::renderer, m);
    champ_select_window::set_ipc_forward([&](std::string const& n, std::string const&) { got.push_back("b:" + n); });
    client->on_process_message_received(b, b->main, web::ProcessId::renderer, m);
    EXPECT_EQ(got, (std::vector<std::string>{"a:lockIn", "b:lockIn"}));
}

TEST_F(AuxWindowTest, FailedCreationReturnsFalse) {
    create_ok = false;
    AuxWindow w;
    EXPECT_FALSE(w.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    EXPECT_FALSE(w.browser_creating);
    EXPECT_EQ(w.client, nullptr);
}

TEST_F(AuxWindowTest, CloseNotificationAfterTheWindowIsGoneIsHarmless) {
    std::shared_ptr<web::Client> client;
    {
        AuxWindow w;
        ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
        auto b = finish_creation();
        client = created.back().client;
        w.close();
        client->on_before_close(b);
    }
    auto b2 = std::make_shared<FakeBrowser>(99);
    client->on_after_created(b2);
    client->on_before_close(b2);
}

TEST_F(AuxWindowTest, ABrowserThatArrivesAfterCloseIsClosed) {
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, docked_config(), "https://app.yonu.gg/a"));
    w.close();
    auto b = finish_creation();
    EXPECT_EQ(b->fake_host->close_calls, 1);
    EXPECT_FALSE(w.browser_ready);
    EXPECT_EQ(w.hwnd, 0u);
}

TEST_F(AuxWindowTest, FreeWindowDefaultPlacement) {
    struct Case {
        unsigned dpi;
        pl::Rect expected;
    } const cases[] = {
        {96, {1416, 24, 1896, 924}},
        {120, {1290, 30, 1890, 1155}},
    };
    for (auto const& c : cases) {
        model->set_monitor_dpi(primary, c.dpi);
        AuxWindow w;
        w.cfg = AuxWindow::Config{};
        auto g = w.initial_geometry();
        EXPECT_EQ(g.rect, c.expected) << c.dpi;
        EXPECT_FALSE(g.maximized);
    }
    // Once shown, it is kept inside the work area.
    model->set_monitor_dpi(primary, 120);
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, AuxWindow::Config{}, "https://app.yonu.gg/a"));
    finish_creation();
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{1290, 0, 1890, 1040}));
}

TEST_F(AuxWindowTest, SavedPlacementIsRescaledToItsMonitor) {
    model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1040}, 120);
    struct Case {
        float saved_scale;
        WindowState expected;
    } const cases[] = {
        {1.0f, {2000, 100, 625, 750, true, 1.25f}},       // 100 % -> 125 %: 1.25 times as large
        {1.2376f, {2000, 100, 500, 600, true, 1.2376f}},  // ratio 1.01: unchanged
    };
    for (auto const& c : cases) {
        AuxWindow w;
        w.cfg = AuxWindow::Config{};
        w.cfg.saved_state = WindowState{2000, 100, 500, 600, true, c.saved_scale};
        auto g = w.initial_geometry();
        auto const& s = w.cfg.saved_state;
        EXPECT_EQ(s.w, c.expected.w) << c.saved_scale;
        EXPECT_EQ(s.h, c.expected.h);
        EXPECT_FLOAT_EQ(s.scale, c.expected.scale);
        EXPECT_EQ(g.rect, (pl::Rect{2000, 100, 2000 + s.w, 100 + s.h}));
        EXPECT_TRUE(g.maximized);
    }
    // Off every screen: the default placement.
    AuxWindow off;
    off.cfg.saved_state = WindowState{9000, 9000, 500, 600, false, 1.0f};
    EXPECT_EQ(off.initial_geometry().rect, (pl::Rect{1416, 24, 1896, 924}));
}

TEST_F(AuxWindowTest, FreeWindowReportsItsPlacement) {
    std::vector<WindowState> states;
    AuxWindow::Config cfg;
    cfg.on_state = [&](WindowState const& s) { states.push_back(s); };
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, cfg, "https://app.yonu.gg/a"));
    finish_creation();
    model->set_window_pos(w.hwnd, pl::Rect{100, 100, 600, 900});
    w.on_move();
    w.on_exit_size_move();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].x, 100);
    EXPECT_EQ(states[0].w, 500);
    EXPECT_FALSE(states[0].maximized);
    model->show_window(w.hwnd, pl::ShowCommand::Maximize);
    w.on_size(AuxWindow::SizeKind::Maximized);
    ASSERT_EQ(states.size(), 2u);
    EXPECT_TRUE(states[1].maximized);
    EXPECT_EQ(states[1].h, 800);  // the normal rectangle
    EXPECT_EQ(w.hit_test(make_point_param(300, 20)), HitTest::Caption);
    EXPECT_EQ(w.hit_test(make_point_param(300, 3)), HitTest::Top);

    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
    w.min_max_info(min_w, min_h, max_w, max_h);
    EXPECT_EQ(min_w, 380);
    EXPECT_EQ(min_h, 560);

    // Closing only hides, after one more report.
    w.on_close();
    EXPECT_EQ(states.size(), 3u);
    EXPECT_FALSE(w.is_visible());
    EXPECT_NE(w.hwnd, 0u);
}

TEST_F(AuxWindowTest, AWindowManagerCloseOnlyHides) {
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, AuxWindow::Config{}, "https://app.yonu.gg/a"));
    auto browser = finish_creation();
    // The engine asks the client before closing the browser of a window the
    // user closed: the window hides and the browser stays.
    EXPECT_TRUE(created.back().client->on_close_request(browser));
    EXPECT_FALSE(w.is_visible());
    EXPECT_TRUE(w.browser_ready);
    ASSERT_TRUE(w.show(nullptr, AuxWindow::Config{}, "https://app.yonu.gg/a"));
    EXPECT_EQ(created.size(), 1u);  // no second browser
    EXPECT_TRUE(w.is_visible());
}

TEST_F(AuxWindowTest, SystemEventsOfTheWindowReachIt) {
    auto second = model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96);
    pl::MonitorId dock_on = 0;
    auto cfg = docked_config();
    cfg.monitor_provider = [&] { return dock_on; };
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, cfg, "https://app.yonu.gg/a"));
    finish_creation();
    auto const id = w.hwnd;
    ASSERT_EQ(fake->watches.count(id), 1u);

    // Minimized and restored by the user: back on the strip of the monitor
    // the provider names now.
    model->show_window(id, pl::ShowCommand::Minimize);
    fake->watches[id].on_state();
    EXPECT_TRUE(w.minimized);
    dock_on = second;
    model->show_window(id, pl::ShowCommand::Restore);
    fake->watches[id].on_state();
    EXPECT_FALSE(w.minimized);
    EXPECT_EQ(model->window_rect(id), (pl::Rect{3360, 0, 3840, 1080}));

    // Shown again after being hidden: re-docked.
    model->set_window_pos(id, pl::Rect{0, 0, 10, 10});
    fake->watches[id].on_map(true);
    EXPECT_EQ(model->window_rect(id), (pl::Rect{3360, 0, 3840, 1080}));

    // The window went away with its browser.
    auto watch = fake->watches[id];
    watch.on_destroyed();
    EXPECT_EQ(w.hwnd, 0u);
    EXPECT_EQ(fake->watches.count(id), 0u);
}

TEST_F(AuxWindowTest, AFreeWindowReportsOnceTheUserStopsMovingIt) {
    std::vector<WindowState> states;
    AuxWindow::Config cfg;
    cfg.on_state = [&](WindowState const& s) { states.push_back(s); };
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, cfg, "https://app.yonu.gg/a"));
    finish_creation();
    auto const id = w.hwnd;
    for (int i = 0; i < 5; ++i) {
        model->set_window_pos(id, pl::Rect{100 + i, 100, 600 + i, 900});
        fake->watches[id].on_configure();
        advance(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(states.empty());
    advance(std::chrono::milliseconds(200));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].x, 104);
    advance(std::chrono::seconds(5));
    EXPECT_EQ(states.size(), 1u);
    w.close();
    EXPECT_FALSE(timers->running(id, kAuxSettleTimerId));
}

TEST_F(AuxWindowTest, TheWindowManagerKeepsTheStripFixedAndItFollowsTheClientsWindow) {
    auto second = model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96);
    auto client = fake->add_app_window({100, 100, 900, 700}, "League of Legends", "RCLIENT");
    auto cfg = docked_config();
    cfg.monitor_provider = [&] { return model->monitor_from_window(client); };
    cfg.follow_window = [&] { return client; };
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, cfg, "https://app.yonu.gg/a"));
    auto browser = finish_creation();
    auto const id = w.hwnd;
    auto const& limits = browser->fake_host->limits;
    ASSERT_FALSE(limits.empty());
    EXPECT_FALSE(limits.back().movable);
    EXPECT_FALSE(limits.back().resizable);
    EXPECT_EQ(limits.back().min_width, 480);
    EXPECT_EQ(limits.back().max_width, 480);
    EXPECT_EQ(limits.back().min_height, 1040);
    EXPECT_EQ(limits.back().max_height, 1040);
    ASSERT_TRUE(browser->fake_host->frame_hit_test);
    EXPECT_EQ(browser->fake_host->frame_hit_test(240, 5), web::FramePart::Client);

    // Moved anyway (a window manager that ignores the hints): back on the
    // strip once it settles.
    model->set_window_pos(id, pl::Rect{600, 200, 1080, 1240});
    fake->watches[id].on_configure();
    advance(kAuxSettleDelay);
    EXPECT_EQ(model->window_rect(id), (pl::Rect{1440, 0, 1920, 1040}));

    // The client's window goes to the other monitor: the strip follows once
    // the moves pause, with the fixed size of its new strip.
    ASSERT_EQ(fake->watches.count(client), 1u);
    for (int x : {1000, 1500, 2000}) {
        model->set_window_pos(client, pl::Rect{x, 100, x + 800, 700});
        fake->watches[client].on_configure();
        advance(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(model->window_rect(id), (pl::Rect{1440, 0, 1920, 1040}));
    advance(kAuxFollowDelay);
    EXPECT_EQ(model->window_rect(id), (pl::Rect{3360, 0, 3840, 1080}));
    EXPECT_EQ(limits.back().max_height, 1080);
    EXPECT_EQ(model->monitor_from_window(id), second);

    w.close();
    EXPECT_EQ(fake->watches.count(client), 0u);
}

TEST_F(AuxWindowTest, AFreeWindowIsMovableAndPressesOnItsFrameMoveOrResizeIt) {
    AuxWindow w;
    ASSERT_TRUE(w.show(nullptr, AuxWindow::Config{}, "https://app.yonu.gg/a"));
    auto browser = finish_creation();
    auto const& limits = browser->fake_host->limits;
    ASSERT_FALSE(limits.empty());
    EXPECT_TRUE(limits.back().movable);
    EXPECT_TRUE(limits.back().resizable);
    EXPECT_EQ(limits.back().min_width, 380);
    EXPECT_EQ(limits.back().min_height, 560);
    EXPECT_EQ(limits.back().max_width, 0);
    auto const& hit = browser->fake_host->frame_hit_test;
    ASSERT_TRUE(hit);
    struct Case {
        int x, y;
        web::FramePart part;
    };
    for (Case const c : {Case{200, 20, web::FramePart::Caption}, Case{200, 300, web::FramePart::Client},
                         Case{200, 2, web::FramePart::Top}, Case{2, 300, web::FramePart::Left},
                         Case{477, 897, web::FramePart::BottomRight}}) {
        EXPECT_EQ(hit(c.x, c.y), c.part) << c.x << "," << c.y;
    }
    w.close();
    EXPECT_EQ(hit(200, 20), web::FramePart::Client);  // no window any more
}

TEST_F(AuxWindowTest, TheClientsMonitorIsThatOfItsFirstQualifyingWindow) {
    auto second = model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 96);
    auto titled = fake->add_app_window({2000, 100, 2800, 700}, "League of Legends", "RCLIENT");
    fake->set_window_pid(titled, 4242);
    auto untitled = fake->add_app_window({10, 10, 20, 20}, "", "RCLIENT");
    fake->set_window_pid(untitled, 4242);
    auto other = fake->add_app_window({10, 10, 300, 300}, "Other", "X");
    fake->set_window_pid(other, 77);
    EXPECT_EQ(champ_select_window::detail::client_window_monitor({4242}), second);
    EXPECT_EQ(champ_select_window::detail::client_window_monitor({}), 0u);
    model->show_window(titled, pl::ShowCommand::Minimize);
    EXPECT_EQ(champ_select_window::detail::client_window_monitor({4242}), 0u);
    // No client: the strip is on the primary monitor.
    AuxWindow w;
    w.cfg = champ_select_window::config();
    EXPECT_EQ(w.dock_rect(), (pl::Rect{1440, 0, 1920, 1040}));
}

}  // namespace
}  // namespace yonu
