// Layered off-screen windows against the layered-window model and the
// stand-in engine: sizes, queued events and URLs, page failures and the
// retry waits, following the game's focus, repositioning, page messages,
// mouse input and painting.
#include "desktop/browser/layered_cef.h"

#include <gtest/gtest.h>

#include "layered_fixture.h"

namespace yonu {
namespace {

using testing::FakeBrowser;
using testing::FakeFrame;
namespace pl = platform;

TEST(LayeredPixelSize, DipTimesScaleRoundedUp) {
    struct Case {
        int dip;
        float scale;
        int px;
    } const cases[] = {
        {300, 1.25f, 375}, {380, 1.25f, 475}, {300, 1.5f, 450},  {380, 1.5f, 570}, {360, 1.0f, 360},
        {140, 1.5f, 210},  {260, 1.5f, 390},  {364, 1.75f, 637}, {333, 1.1f, 367}, {1, 0.5f, 1},
    };
    for (auto const& c : cases) EXPECT_EQ(detail::layered_px(c.dip, c.scale), c.px) << c.dip << " @" << c.scale;
}

TEST(LayeredRetryWaits, GrowToSixtySeconds) {
    int const expected[] = {3000, 6000, 12000, 24000, 45000, 60000, 60000, 60000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(detail::layered_retry_wait_ms(i), expected[i]) << i;
}

class LayeredCefTest : public testing::LayeredDesktopTest {
protected:
    LayeredCefConfig config(bool interactive = true, bool follow = false) {
        LayeredCefConfig c;
        c.class_name = L"YonuTestLayered";
        c.url = "https://app.yonu.gg/overlay?source=desktop";
        c.width_dip = 300;
        c.height_dip = 380;
        c.x = 100;
        c.y = 50;
        c.scale = 1.25f;
        c.interactive = interactive;
        c.follow_game = follow;
        return c;
    }
    std::shared_ptr<FakeBrowser> create_browser(LayeredCefWindow& w, int id = 7) {
        auto b = std::make_shared<FakeBrowser>(id, "https://app.yonu.gg/overlay?source=desktop");
        w.client->on_after_created(b);
        return b;
    }
};

TEST_F(LayeredCefTest, ShowCreatesTheWindowAtItsPixelSize) {
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config()));
    ASSERT_NE(w.hwnd, 0u);
    EXPECT_EQ(fake->layered[w.hwnd].class_name, "YonuTestLayered");
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{100, 50, 475, 525}));
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    EXPECT_EQ(w.px_width(), 375);
    EXPECT_EQ(w.px_height(), 475);
    EXPECT_NE(log().find("created pos=100,50 size=375x475 (300x380 dip @1.25) url=https://app.yonu.gg/overlay"),
              std::string::npos);

    // A second show changes nothing.
    auto const first = w.hwnd;
    EXPECT_FALSE(w.show(nullptr, config()));
    EXPECT_EQ(w.hwnd, first);
    EXPECT_EQ(fake->layered.size(), 1u);
}

TEST_F(LayeredCefTest, ScaleZeroTakesTheMonitorAtThePoint) {
    auto second = model->add_monitor({1920, 0, 3840, 1080}, {1920, 0, 3840, 1080}, 144);
    (void)second;
    LayeredCefWindow w;
    auto c = config();
    c.scale = 0;
    c.x = 2000;
    ASSERT_TRUE(w.show(nullptr, c));
    EXPECT_FLOAT_EQ(w.scale, 1.5f);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{2000, 50, 2450, 620}));
}

TEST_F(LayeredCefTest, FailedCreationIsLogged) {
    fake->fail_create = true;
    LayeredCefWindow w;
    EXPECT_FALSE(w.show(nullptr, config()));
    EXPECT_EQ(w.hwnd, 0u);
    EXPECT_NE(log().find("[LayeredCef] CreateWindowExW failed err=1400 pos=100,50 size=375x475"), std::string::npos);
}

TEST_F(LayeredCefTest, EventsAndUrlsWaitForTheBrowserAndSurviveHide) {
    LayeredCefWindow w;
    w.send_to_renderer("early", "{}");  // no window yet: still queued
    ASSERT_TRUE(w.show(nullptr, config()));
    w.send_to_renderer("a", "{\"n\":1}");
    w.load_url("https://app.yonu.gg/second");
    w.load_url("https://app.yonu.gg/third");
    auto b = create_browser(w);
    EXPECT_EQ(b->fake_host->zoom, 0);
    ASSERT_EQ(b->main->loaded.size(), 1u);
    EXPECT_EQ(b->main->loaded[0], "https://app.yonu.gg/third");
    ASSERT_EQ(b->main->sent.size(), 2u);
    EXPECT_EQ(b->main->sent[0].message.name, "yonu_response");
    EXPECT_EQ(b->main->sent[0].message.args, (std::vector<std::string>{"early", "{}"}));
    EXPECT_EQ(b->main->sent[1].message.args, (std::vector<std::string>{"a", "{\"n\":1}"}));
    EXPECT_TRUE(w.pending_messages.empty());
    EXPECT_NE(log().find("browser created, hwnd="), std::string::npos);
    EXPECT_NE(log().find(", 2 pending msgs"), std::string::npos);

    // With a browser, events go at once.
    w.send_to_renderer("b", "1");
    EXPECT_EQ(b->main->sent.size(), 3u);

    // hide closes the browser; what is queued afterwards reaches the next one.
    w.hide();
    EXPECT_EQ(b->fake_host->close_calls, 1);
    EXPECT_TRUE(b->fake_host->last_force);
    EXPECT_EQ(w.hwnd, 0u);
    w.send_to_renderer("later", "2");
    ASSERT_TRUE(w.show(nullptr, config()));
    auto b2 = create_browser(w, 8);
    ASSERT_EQ(b2->main->sent.size(), 1u);
    EXPECT_EQ(b2->main->sent[0].message.args[0], "later");
}

TEST_F(LayeredCefTest, ABrowserCreatedAfterHideIsClosed) {
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config()));
    auto client = w.client;
    w.hide();
    auto b = std::make_shared<FakeBrowser>(3);
    client->on_after_created(b);
    EXPECT_EQ(b->fake_host->close_calls, 1);
    EXPECT_EQ(w.browser, nullptr);
}

TEST_F(LayeredCefTest, FailedLoadsHideTheWindowAndRetryWithGrowingWaits) {
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config()));
    auto b = create_browser(w);
    w.load_url("https://app.yonu.gg/elsewhere");  // retries use the configured URL
    b->main->loaded.clear();

    // Two failures, then a success.
    w.client->on_load_error(b, b->main, -105, "name not resolved", "");
    EXPECT_FALSE(w.page_ok);
    EXPECT_FALSE(fake->is_visible(w.hwnd));
    EXPECT_EQ(timers->period(w.hwnd, kRetryTimerId), std::chrono::milliseconds(3000));
    EXPECT_NE(log().find("[LayeredCef] pagina falhou (codigo=-105 hwnd="), std::string::npos);
    EXPECT_NE(log().find(") \xE2\x80\x94 escondida, nova tentativa em 3000ms"), std::string::npos);
    advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(b->main->loaded.empty());
    advance(std::chrono::milliseconds(1));
    ASSERT_EQ(b->main->loaded.size(), 1u);
    EXPECT_EQ(b->main->loaded[0], "https://app.yonu.gg/overlay?source=desktop");
    EXPECT_FALSE(timers->running(w.hwnd, kRetryTimerId));

    w.client->on_load_end(b, b->main, 404);
    EXPECT_EQ(timers->period(w.hwnd, kRetryTimerId), std::chrono::milliseconds(6000));
    EXPECT_NE(log().find("pagina falhou (codigo=404"), std::string::npos);

    w.client->on_load_end(b, b->main, 0);  // status 0 is a success
    EXPECT_TRUE(w.page_ok);
    EXPECT_EQ(w.retry_count, 0);
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    EXPECT_FALSE(timers->running(w.hwnd, kRetryTimerId));
    EXPECT_NE(log().find(" apos 2 tentativa(s))"), std::string::npos);

    // Aborted loads and sub-frames count for nothing.
    auto sub = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/frame");
    w.client->on_load_error(b, b->main, web::kErrAborted, "", "");
    w.client->on_load_end(b, sub, 500);
    EXPECT_TRUE(w.page_ok);

    // Failures in a row: the third waits 12 s, the sixth and later 60 s.
    int const waits[] = {3000, 6000, 12000, 24000, 45000, 60000, 60000};
    for (int wait : waits) {
        w.client->on_load_end(b, b->main, 503);
        EXPECT_EQ(timers->period(w.hwnd, kRetryTimerId), std::chrono::milliseconds(wait));
    }
    // hide stops the retries.
    auto const id = w.hwnd;
    w.hide();
    EXPECT_FALSE(timers->running(id, kRetryTimerId));
    EXPECT_TRUE(w.page_ok);
    EXPECT_EQ(w.retry_count, 0);
}

TEST_F(LayeredCefTest, FollowsTheGamesFocus) {
    auto game = fake->add_app_window({0, 0, 1920, 1080}, "League of Legends (TM) Client", "RiotWindowClass",
                                     "/games/League of Legends.exe");
    auto browser_app = fake->add_app_window({10, 10, 800, 600}, "Web", "Firefox", "/usr/lib/firefox/firefox-bin");
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config(false, true)));
    EXPECT_EQ(timers->period(w.hwnd, kFocusTimerId), std::chrono::milliseconds(500));

    fake->foreground = browser_app;
    advance(std::chrono::milliseconds(500));
    EXPECT_FALSE(fake->is_visible(w.hwnd));  // not the game: hidden on the first tick

    fake->foreground = game;
    advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    EXPECT_EQ(fake->layered[w.hwnd].raises, 1);
    EXPECT_NE(log().find("[LayeredCef] LoL foreground transition: 0 -> 1 (hwnd="), std::string::npos);

    fake->foreground = browser_app;
    advance(std::chrono::milliseconds(499));
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(fake->is_visible(w.hwnd));
    EXPECT_NE(log().find("LoL foreground transition: 1 -> 0 (hwnd="), std::string::npos);
    EXPECT_NE(log().find("visible=1) foreground=firefox-bin/Firefox"), std::string::npos);

    // A window titled like the game counts too, and so does the window itself.
    auto other = fake->add_app_window({0, 0, 10, 10}, "League of Legends", "Other");
    fake->foreground = other;
    advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    fake->foreground = w.hwnd;
    EXPECT_TRUE(w.is_lol_foreground());
    fake->foreground = 0;
    EXPECT_FALSE(w.is_lol_foreground());

    // Hidden on purpose: focus ticks and load results leave it hidden.
    w.esconder_sem_destruir();
    fake->foreground = game;
    advance(std::chrono::milliseconds(1500));
    w.on_load_result(true, 0);
    EXPECT_FALSE(fake->is_visible(w.hwnd));
    EXPECT_TRUE(w.escondida());
    w.reexibir(100, 50, 1.25f);
    EXPECT_TRUE(fake->is_visible(w.hwnd));
    EXPECT_FALSE(w.escondida());
}

// With no window manager the game's own raise puts it above the overlay;
// the next focus tick puts the overlay back on top, and only then.
TEST_F(LayeredCefTest, StaysAboveAGameThatRaisesItself) {
    pl::Rect const screen{0, 0, 1920, 1080};
    auto game = fake->add_app_window(screen, "League of Legends (TM) Client", "RiotWindowClass");
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config(false, true)));
    fake->foreground = game;
    advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(fake->is_visible(w.hwnd));
    EXPECT_EQ(fake->layered[w.hwnd].raises, 1);
    advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(fake->layered[w.hwnd].raises, 1);  // already on top: left alone

    pl::PosFlags restack;
    restack.no_zorder = false;
    for (int round = 1; round <= 2; ++round) {
        model->set_window_pos(game, screen, restack);
        ASSERT_EQ(model->top_level_windows().front(), game);
        advance(std::chrono::milliseconds(500));
        EXPECT_EQ(model->top_level_windows().front(), w.hwnd) << round;
        EXPECT_EQ(fake->layered[w.hwnd].raises, 1 + round);
    }

    // Another application on top is none of its business, nor is the game
    // above it while the game is not in front.
    auto other = fake->add_app_window({0, 0, 400, 300}, "Notes", "notes");
    advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(fake->layered[w.hwnd].raises, 3);
    fake->foreground = other;
    model->set_window_pos(game, screen, restack);
    advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(fake->layered[w.hwnd].raises, 3);
}

TEST_F(LayeredCefTest, FindsTheGameWindowAgainWhenItIsGone) {
    auto game = fake->add_app_window({0, 0, 100, 100}, "League of Legends (TM) Client", "RiotWindowClass");
    EXPECT_EQ(find_lol_hwnd(), game);
    fake->close_app_window(game);
    EXPECT_EQ(find_lol_hwnd(), 0u);
    auto again = fake->add_app_window({0, 0, 100, 100}, "League of Legends (TM) Client", "RiotWindowClass");
    EXPECT_EQ(find_lol_hwnd(), again);
}

// Under Wine the game's window has no Windows class: Wine's class (the
// lower-case executable name), or only its process, names it.
TEST_F(LayeredCefTest, FindsTheGameWindowInItsWineShapes) {
    fake->add_app_window({0, 0, 100, 100}, "Some editor", "editor");
    auto by_class = fake->add_app_window({0, 0, 100, 100}, "", "league of legends.exe");
    EXPECT_EQ(find_lol_hwnd(), by_class);
    fake->close_app_window(by_class);
    detail::forget_lol_hwnd();
    auto by_process =
        fake->add_app_window({0, 0, 100, 100}, "", "steam_app_0", "C:\\Riot Games\\League of Legends.exe");
    fake->set_window_pid(by_process, 4242);
    EXPECT_EQ(find_lol_hwnd(), by_process);
}

TEST_F(LayeredCefTest, RepositionResizesOnlyWhenTheScaleChanges) {
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config()));
    auto b = create_browser(w);
    w.reposition(200, 300, 1.2505f);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{200, 300, 575, 775}));
    EXPECT_EQ(b->fake_host->resized, 0);
    EXPECT_EQ(b->fake_host->screen_info_changed, 0);
    w.reposition(10, 20, 1.5f);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{10, 20, 460, 590}));
    EXPECT_EQ(b->fake_host->resized, 1);
    EXPECT_EQ(b->fake_host->screen_info_changed, 1);
    EXPECT_FLOAT_EQ(w.render_handler->scale, 1.5f);
    EXPECT_NE(log().find("[LayeredCef] reposition hwnd="), std::string::npos);
    EXPECT_NE(log().find(" pos=10,20 size=450x570 scale=1.50 (scale mudou)"), std::string::npos);
}

TEST_F(LayeredCefTest, DisplayChangeCallsTheOwnerOrRefits) {
    LayeredCefWindow w;
    auto c = config();
    int calls = 0;
    c.on_display_change = [&](LayeredCefWindow& win) {
        ++calls;
        win.reposition(0, 0, 1.0f);
    };
    ASSERT_TRUE(w.show(nullptr, c));
    fake->display_change();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(model->window_rect(w.hwnd), (pl::Rect{0, 0, 300, 380}));

    // Without an owner function: the window's own scale, then kept inside
    // the work area.
    LayeredCefWindow v;
    auto d = config();
    d.x = 1800;
    d.y = 900;
    d.scale = 1.0f;
    ASSERT_TRUE(v.show(nullptr, d));
    v.handle_display_change();
    EXPECT_EQ(model->window_rect(v.hwnd), (pl::Rect{1620, 660, 1920, 1040}));
    EXPECT_EQ(v.cfg.x, 1620);
    EXPECT_EQ(v.cfg.y, 660);
}

TEST_F(LayeredCefTest, PageMessagesReachTheForwardOnlyFromTrustedMainFrames) {
    std::vector<std::pair<std::string, std::string>> got;
    set_layered_ipc_forward([&](std::string const& n, std::string const& p) { got.emplace_back(n, p); });
    LayeredCefWindow w;
    ASSERT_TRUE(w.show(nullptr, config()));
    auto b = create_browser(w);
    auto msg = [](std::vector<std::string> args) { return web::ProcessMessage{"yonu_ipc", std::move(args)}; };

    EXPECT_TRUE(w.client->on_process_message_received(b, b->main, web::ProcessId::renderer,
                                                      msg({"openExternal", "{\"url\":\"https://x.y\"}"})));
    EXPECT_TRUE(w.client->on_process_message_received(b, b->main, web::ProcessId::renderer, msg({"dismiss"})));
    EXPECT_TRUE(w.client->on_process_message_received(b, b->main, web::ProcessId::renderer, msg({})));
    auto sub = std::make_shared<FakeFrame>(false, "https://app.yonu.gg/frame");
    EXPECT_TRUE(w.client->on_process_message_received(b, sub, web::ProcessId::renderer, msg({"evil", "{}"})));
    auto evil = std::make_shared<FakeFrame>(true, "https://evil.example/page");
    EXPECT_TRUE(w.client->on_process_message_received(b, evil, web::ProcessId::renderer, msg({"evil", "{}"})));
    EXPECT_FALSE(w.client->on_process_message_received(b, b->main, web::ProcessId::renderer,
                                                       web::ProcessMessage{"other", {"x"}}));

    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"openExternal", "{\"url\":\"https://x.y\"}"}));
    EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"dismiss", ""}));
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"", ""}));
    EXPECT_NE(log().find("[LayeredCef] IPC descartado de frame nao confiavel: https://app.yonu.gg/frame"),
              std::string::npos);
    EXPECT_NE(log().find("[LayeredCef] IPC descartado de frame nao confiavel: https://evil.example/page"),
              std::string::npos);
    set_layered_ipc_forward(nullptr);
}

TEST_F(LayeredCefTest, MouseInputReachesInteractivePagesInViewUnits) {
    LayeredCefWindow w;
    auto c = config();
    c.scale = 1.5f;
    ASSERT_TRUE(w.show(nullptr, c));
    auto b = create_browser(w);
    using M = pl::LayeredMouse;
    pl::LayeredMouseEvent move{M::Move, 151, 75, true, false, true, false, 0};
    fake->mouse(w.hwnd, move);
    fake->mouse(w.hwnd, {M::LeftDown, 30, 45, false, true, false, false, 0});
    fake->mouse(w.hwnd, {M::LeftUp, 30, 45, false, false, false, false, 0});
    fake->mouse(w.hwnd, {M::RightUp, 3, 3, false, false, false, false, 0});
    fake->mouse(w.hwnd, {M::Wheel, 100 + 60, 50 + 90, false, false, false, false, -120});  // screen point
    fake->mouse(w.hwnd, {M::Leave, 0, 0, false, false, false, false, 0});
    auto const& m = b->fake_host->mouse;
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].kind, "move");
    EXPECT_EQ(m[0].event.x, 101);  // lroundf(151 / 1.5)
    EXPECT_EQ(m[0].event.y, 50);
    EXPECT_EQ(m[0].event.modifiers, 2u | 16u);
    EXPECT_FALSE(m[0].up_or_leave);
    EXPECT_EQ(m[1].kind, "click");
    EXPECT_EQ(m[1].event.x, 20);
    EXPECT_EQ(m[1].event.modifiers, 4u);
    EXPECT_FALSE(m[1].up_or_leave);
    EXPECT_EQ(m[2].event.modifiers, 16u);
    EXPECT_TRUE(m[2].up_or_leave);
    EXPECT_EQ(m[3].button, static_cast<int>(web::MouseButton::right));
    EXPECT_EQ(m[3].event.modifiers, 64u);
    EXPECT_EQ(m[4].kind, "wheel");
    EXPECT_EQ(m[4].event.x, 40);
    EXPECT_EQ(m[4].event.y, 60);
    EXPECT_EQ(m[4].dy, -120);
    EXPECT_EQ(m[5].kind, "move");
    EXPECT_TRUE(m[5].up_or_leave);
    EXPECT_NE(log().find("[LayeredCef] WM_LDOWN x=30 y=45 browser=1"), std::string::npos);
    EXPECT_NE(log().find("[LayeredCef] WM_MOUSELEAVE"), std::string::npos);

    // Display-only windows forward nothing.
    LayeredCefWindow d;
    auto dc = config(false);
    dc.class_name = L"YonuDisplayOnly";
    ASSERT_TRUE(d.show(nullptr, dc));
    auto db = create_browser(d, 9);
    fake->mouse(d.hwnd, move);
    fake->mouse(d.hwnd, {M::LeftDown, 1, 1, false, false, false, false, 0});
    EXPECT_TRUE(db->fake_host->mouse.empty());
}

TEST_F(LayeredCefTest, FramesArePushedToTheWindow) {
    LayeredCefWindow w;
    auto c = config();
    c.scale = 1.0f;
    ASSERT_TRUE(w.show(nullptr, c));
    auto b = create_browser(w);
    std::vector<unsigned char> frame(std::size_t{300} * 380 * 4, 0);
    frame[0] = 0x10, frame[1] = 0x20, frame[2] = 0x30, frame[3] = 0x40;
    std::vector<web::Rect> dirty{{0, 0, 300, 380}};
    w.render_handler->on_paint(b, web::PaintElementType::popup, dirty, frame.data(), 300, 380);
    w.render_handler->on_paint(b, web::PaintElementType::view, {}, frame.data(), 300, 380);
    EXPECT_EQ(fake->layered[w.hwnd].updates, 0);
    w.render_handler->on_paint(b, web::PaintElementType::view, dirty, frame.data(), 300, 380);
    w.render_handler->on_paint(b, web::PaintElementType::view, dirty, frame.data(), 300, 380);
    auto const& l = fake->layered[w.hwnd];
    EXPECT_EQ(l.updates, 2);
    EXPECT_EQ(l.last_pos, (pl::Point{100, 50}));
    EXPECT_EQ(l.last_width, 300);
    ASSERT_EQ(l.last_pixels.size(), frame.size());
    EXPECT_EQ(l.last_pixels[3], 0x40);
    auto const text = log();
    auto const first = text.find("[LayeredCef] FIRST paint hwnd=");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("FIRST paint", first + 30), std::string::npos);

    web::ScreenInfo info;
    EXPECT_TRUE(w.render_handler->get_screen_info(b, info));
    EXPECT_EQ(info.rect.width, 1920);
    EXPECT_EQ(info.available_rect.height, 1040);
    int sx = 0, sy = 0;
    EXPECT_TRUE(w.render_handler->get_screen_point(b, 10, 20, sx, sy));
    EXPECT_EQ(sx, 110);
    EXPECT_EQ(sy, 70);
}

}  // namespace
}  // namespace yonu
