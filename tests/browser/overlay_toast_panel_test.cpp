// The overlay, the toasts and the tray panel on the window model: their
// places at several scales and taskbar sides, what a second show does, and
// the tray panel's closing rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/browser/overlay.h"
#include "desktop/browser/toast.h"
#include "desktop/browser/tray_panel.h"
#include "layered_fixture.h"

namespace yonu {
namespace {

using testing::FakeBrowser;
namespace pl = platform;

class WindowsTest : public testing::LayeredDesktopTest {
protected:
    void TearDown() override {
        overlay_hide();
        toast_hide_all();
        tray_panel_destroy();
        LayeredDesktopTest::TearDown();
    }
    pl::Rect rect_of(NativeWindow w) { return *model->window_rect(w); }
    std::shared_ptr<FakeBrowser> attach_browser(LayeredCefWindow* w) {
        auto b = std::make_shared<FakeBrowser>(11, w->cfg.url);
        w->client->on_after_created(b);
        return b;
    }
};

TEST_F(WindowsTest, ToastsSitInTheBottomRightCornerOfThePrimaryWorkArea) {
    struct Case {
        unsigned dpi;
        int slot;  // index in the slot order
        pl::Rect expected;
    } const cases[] = {
        {96, 0, {1544, 884, 1904, 1024}},   // match found
        {96, 3, {1544, 614, 1904, 874}},    // update available, 166 DIP up
        {96, 6, {1544, 734, 1904, 874}},    // challenge, 166 DIP up
        {96, 5, {1572, 664, 1904, 1024}},   // status, 332 wide
        {144, 0, {1356, 806, 1896, 1016}},  // 540 x 210
        {144, 3, {1356, 401, 1896, 791}},   // 540 x 390
        {120, 4, {1450, 445, 1900, 1020}},  // upload queue at 125 %
    };
    for (auto const& c : cases) {
        model->set_monitor_dpi(primary, c.dpi);
        auto const* slot = detail::toast_slots()[c.slot];
        auto p = detail::toast_placement(*slot);
        int const w = detail::layered_px(slot->width, p.scale);
        int const h = detail::layered_px(slot->height, p.scale);
        EXPECT_EQ((pl::Rect{p.x, p.y, p.x + w, p.y + h}), c.expected) << c.dpi << " slot " << c.slot;
    }
}

TEST_F(WindowsTest, ToastsShowOnceAndReloadOnlyWhenAsked) {
    toast_match_found_show(nullptr, "https://app.yonu.gg/toast/ready-check?source=desktop");
    ASSERT_TRUE(toast_match_found_visible());
    auto const id = fake->find_by_class("YonuMatchFoundToast");
    ASSERT_NE(id, 0u);
    EXPECT_EQ(rect_of(id), (pl::Rect{1544, 884, 1904, 1024}));
    toast_match_found_show(nullptr, "https://app.yonu.gg/toast/ready-check?source=desktop&again=1");
    EXPECT_EQ(fake->layered.size(), 1u);

    toast_clip_ready_show(nullptr, "https://app.yonu.gg/toast/clip-ready?source=desktop&kind=generated");
    auto const* clip_ready = detail::toast_slots()[1]->window;
    ASSERT_NE(clip_ready, nullptr);
    auto b = attach_browser(const_cast<LayeredCefWindow*>(clip_ready));
    toast_clip_ready_show(nullptr, "https://app.yonu.gg/toast/clip-ready?source=desktop&kind=other");
    ASSERT_EQ(b->main->loaded.size(), 1u);
    EXPECT_EQ(b->main->loaded[0], "https://app.yonu.gg/toast/clip-ready?source=desktop&kind=other");
    EXPECT_EQ(fake->layered.size(), 2u);

    // The upload-queue window keeps its page and takes events.
    toast_upload_queue_send("lost", "{}");  // no window: dropped
    toast_upload_queue_show(nullptr, "https://app.yonu.gg/toast/upload-queue?source=desktop");
    auto* queue = detail::toast_slots()[4]->window;
    toast_upload_queue_send("fila", "{\"n\":2}");
    auto qb = attach_browser(queue);
    ASSERT_EQ(qb->main->sent.size(), 1u);
    EXPECT_EQ(qb->main->sent[0].message.args[0], "fila");
    toast_upload_queue_show(nullptr, "https://app.yonu.gg/toast/upload-queue?source=desktop&x=1");
    EXPECT_TRUE(qb->main->loaded.empty());

    // Hiding destroys; hide_all empties every slot.
    toast_match_found_hide();
    EXPECT_FALSE(toast_match_found_visible());
    EXPECT_EQ(fake->find_by_class("YonuMatchFoundToast"), 0u);
    toast_status_show(nullptr, "https://app.yonu.gg/toast/status?source=desktop&version=1.4.27");
    EXPECT_TRUE(toast_status_visible());
    toast_hide_all();
    EXPECT_TRUE(fake->layered.empty());
    for (int i = 0; i < detail::kToastSlotCount; ++i) EXPECT_EQ(detail::toast_slots()[i]->window, nullptr);
}

TEST_F(WindowsTest, ToastFollowsADisplayChange) {
    toast_update_available_show(nullptr, "https://app.yonu.gg/toast/update-available?source=desktop&version=2");
    auto const id = fake->find_by_class("YonuUpdateAvailableToast");
    model->set_monitor_dpi(primary, 144);
    fake->display_change();
    EXPECT_EQ(rect_of(id), (pl::Rect{1356, 401, 1896, 791}));
}

TEST_F(WindowsTest, OverlayGoesToTheCornerOfTheGamesMonitor) {
    auto big = model->add_monitor({1920, 0, 4480, 1440}, {1920, 0, 4480, 1400}, 96);
    (void)big;
    fake->add_app_window({2000, 100, 3000, 900}, "League of Legends (TM) Client", "RiotWindowClass");
    struct Case {
        std::string word;
        pl::Point at;
    } const cases[] = {
        {"top-right", {4180, 0}}, {"bottom-left", {1920, 1060}}, {"bottom-right", {4180, 1060}},
        {"top-left", {1920, 0}},  {"middle", {1920, 0}},         {"Top-Right", {1920, 0}},
    };
    for (auto const& c : cases) {
        auto p = detail::overlay_placement(c.word, false);
        EXPECT_EQ((pl::Point{p.x, p.y}), c.at) << c.word;
    }
    EXPECT_NE(log().find("[Overlay] LoL HWND="), std::string::npos);
    EXPECT_NE(log().find("[Overlay] monitor rect=1920,0,4480,1440 scale=1.00 -> pos=4180,0"), std::string::npos);

    // Test mode: the primary monitor, 20 DIP in and 100 down.
    auto t = detail::overlay_placement("top-right", true);
    EXPECT_EQ((pl::Point{t.x, t.y}), (pl::Point{1920 - 320, 100}));
}

TEST_F(WindowsTest, OverlayWithoutTheGameUsesThePrimaryMonitor) {
    model->set_monitor_dpi(primary, 120);
    auto p = detail::overlay_placement("top-right", false);
    EXPECT_EQ((pl::Point{p.x, p.y}), (pl::Point{1920 - 375, 0}));
    EXPECT_NE(log().find("[Overlay] LoL HWND not found \xE2\x80\x94 using primary monitor"), std::string::npos);
}

TEST_F(WindowsTest, OverlayShowsOnceFollowsTheGameAndTakesEvents) {
    overlay_send_to_renderer("lost", "{}");
    overlay_show(nullptr, "https://app.yonu.gg/overlay?source=desktop&pos=top-right", "top-right");
    ASSERT_TRUE(overlay_visible());
    auto const id = overlay_hwnd();
    EXPECT_EQ(fake->layered[id].class_name, "YonuOverlay");
    EXPECT_EQ(rect_of(id), (pl::Rect{1620, 0, 1920, 380}));
    EXPECT_TRUE(timers->running(id, kFocusTimerId));  // follows the game
    overlay_send_to_renderer("voz", "{\"on\":true}");

    overlay_show(nullptr, "https://app.yonu.gg/overlay?source=desktop&pos=bottom-left", "bottom-left");
    EXPECT_EQ(overlay_hwnd(), id);
    EXPECT_EQ(rect_of(id), (pl::Rect{1620, 0, 1920, 380}));
    EXPECT_NE(log().find("[Overlay] already visible \xE2\x80\x94 skip"), std::string::npos);
    EXPECT_NE(log().find("[Overlay] overlay_show called, url=https://app.yonu.gg/overlay?source=desktop&pos=top-right "
                         "position=top-right"),
              std::string::npos);
    EXPECT_NE(log().find("[Overlay] LayeredCefWindow::show returned 1, hwnd="), std::string::npos);

    overlay_hide();
    EXPECT_FALSE(overlay_visible());
    EXPECT_EQ(overlay_hwnd(), 0u);
    EXPECT_FALSE(timers->running(id, kFocusTimerId));

    // Test mode: interactive, not bound to the game.
    overlay_show(nullptr, "https://app.yonu.gg/overlay?debug=1&test=1&source=desktop", "top-right");
    auto const t = overlay_hwnd();
    EXPECT_FALSE(timers->running(t, kFocusTimerId));
    EXPECT_EQ(rect_of(t), (pl::Rect{1600, 100, 1900, 480}));
}

TEST_F(WindowsTest, TrayPanelPlacement) {
    struct Case {
        std::string name;
        pl::Rect work;
        std::optional<pl::Rect> icon;
        pl::Point at;
        bool top;
    } const cases[] = {
        {"bottom taskbar", {0, 0, 1920, 1040}, pl::Rect{1700, 1045, 1724, 1069}, {1530, 420}, false},
        {"icon near the right edge", {0, 0, 1920, 1040}, pl::Rect{1890, 1045, 1914, 1069}, {1556, 420}, false},
        {"top taskbar", {0, 40, 1920, 1080}, pl::Rect{1700, 8, 1724, 32}, {1530, 40}, true},
        {"left taskbar", {60, 0, 1920, 1080}, pl::Rect{10, 900, 40, 930}, {60, 460}, false},
        {"right taskbar", {0, 0, 1860, 1080}, pl::Rect{1880, 900, 1910, 930}, {1496, 460}, false},
        {"no icon", {0, 0, 1920, 1040}, std::nullopt, {1556, 420}, false},
    };
    for (auto const& c : cases) {
        auto m = std::make_shared<pl::DisplayModel>();
        m->add_monitor({0, 0, 1920, 1080}, c.work, 96, true);
        auto previous = pl::set_current_display(m);
        auto p = detail::tray_panel_placement(c.icon ? &*c.icon : nullptr);
        pl::set_current_display(previous);
        EXPECT_EQ((pl::Point{p.x, p.y}), c.at) << c.name;
        EXPECT_EQ(p.at_top, c.top) << c.name;
    }
}

// A tray that tells only where it was clicked: the panel opens next to the
// point, toward the middle of the monitor holding it, at that monitor's scale.
TEST_F(WindowsTest, TrayPanelOpensAtTheClickOnItsSide) {
    auto m = std::make_shared<pl::DisplayModel>();
    // A left dock and a bottom panel on the primary; a top bar on a 2x monitor.
    m->add_monitor({0, 0, 1920, 1080}, {60, 0, 1920, 1040}, 96, true);
    m->add_monitor({1920, 0, 5760, 2160}, {1920, 64, 5760, 2160}, 192, false);
    auto previous = pl::set_current_display(m);
    struct Case {
        std::string name;
        std::optional<pl::Rect> icon;
        pl::Point click;
        pl::Point at;
        bool top;
        float scale;
    } const cases[] = {
        {"bottom panel, right", std::nullopt, {1800, 1060}, {1436, 420}, false, 1.0f},
        {"left dock, lower half", std::nullopt, {30, 700}, {60, 80}, false, 1.0f},
        {"top bar, right, 2x", std::nullopt, {5600, 30}, {4872, 64}, true, 2.0f},
        {"top bar, left, 2x", std::nullopt, {1950, 30}, {1950, 64}, true, 2.0f},
        {"inside the screen", std::nullopt, {2500, 300}, {2500, 300}, true, 2.0f},
        {"an icon rectangle wins", pl::Rect{1700, 1045, 1724, 1069}, {5600, 30}, {1530, 420}, false, 1.0f},
    };
    for (auto const& c : cases) {
        auto p = detail::tray_panel_placement(c.icon ? &*c.icon : nullptr, &c.click);
        EXPECT_EQ((pl::Point{p.x, p.y}), c.at) << c.name;
        EXPECT_EQ(p.at_top, c.top) << c.name;
        EXPECT_EQ(p.scale, c.scale) << c.name;
    }
    pl::set_current_display(previous);
}

// At every scale the whole panel lies in its monitor's work area: one that
// would not fit is drawn at a smaller scale, never cut off.
TEST_F(WindowsTest, TrayPanelFitsItsWorkAreaAtEveryScale) {
    struct Case {
        std::string name;
        pl::Rect screen, work;
        unsigned dpi;
        float scale;  // what it is drawn at
    } const cases[] = {
        {"1080 lines at 1.0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 1.0f},
        {"1080 lines at 1.5", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 144, 1.5f},
        {"1080 lines at 2.0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 192, 1.67f},
        {"768 lines at 1.25, a top bar", {0, 0, 1366, 768}, {0, 28, 1366, 768}, 120, 1.19f},
        {"2160 lines at 2.0", {0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 192, 2.0f},
        {"2160 lines at 3.0", {0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 288, 3.0f},
    };
    for (auto const& c : cases) {
        auto m = std::make_shared<pl::DisplayModel>();
        m->add_monitor(c.screen, c.work, c.dpi, true);
        auto previous = pl::set_current_display(m);
        pl::Rect const icon{c.screen.right - 220, c.work.bottom + 8, c.screen.right - 196, c.work.bottom + 32};
        pl::Point const click{c.screen.right - 100, c.screen.bottom - 10};
        for (auto const& p : {detail::tray_panel_placement(&icon), detail::tray_panel_placement(nullptr),
                              detail::tray_panel_placement(nullptr, &click)}) {
            EXPECT_NEAR(p.scale, c.scale, 0.005f) << c.name;
            pl::Rect const at{p.x, p.y, p.x + detail::layered_px(kTrayPanelWidthDip, p.scale),
                              p.y + detail::layered_px(kTrayPanelHeightDip, p.scale)};
            EXPECT_TRUE(at.left >= c.work.left && at.top >= c.work.top && at.right <= c.work.right &&
                        at.bottom <= c.work.bottom)
                << c.name << ": the panel at " << at.left << "," << at.top << " to " << at.right << "," << at.bottom;
        }
        pl::set_current_display(previous);
    }
}

TEST_F(WindowsTest, TrayPanelOpenPayload) {
    struct Case {
        std::string state;
        bool top;
        std::string payload;
    } const cases[] = {
        {"", false, R"({"lado":"baixo"})"},
        {"not json", true, R"({"lado":"cima"})"},
        {"[1,2]", false, R"({"lado":"baixo"})"},
        {R"({"z":1,"a":"x","lado":"old"})", true, R"({"a":"x","lado":"cima","z":1})"},
    };
    for (auto const& c : cases) EXPECT_EQ(detail::tray_panel_open_payload(c.state, c.top), c.payload) << c.state;
}

TEST_F(WindowsTest, TrayPanelOpensClosesAndReopens) {
    pl::Rect const icon{1700, 1045, 1724, 1069};
    std::string const url = "https://app.yonu.gg/toast/painel?source=desktop&version=1.4.27";
    tray_panel_toggle(nullptr, url, R"({"fila":3})", &icon);
    ASSERT_TRUE(tray_panel_visible());
    auto* win = tray_panel_window();
    EXPECT_EQ(win->cfg.url, url + "&lado=baixo");
    EXPECT_EQ(rect_of(win->hwnd), (pl::Rect{1530, 420, 1894, 1040}));
    EXPECT_EQ(fake->hook_count(), 2u);
    EXPECT_NE(log().find("[Yonu] painel da bandeja criado"), std::string::npos);
    auto b = attach_browser(win);

    // A click inside keeps it; a click outside closes it on the next loop turn.
    fake->press_button({1600, 500});
    timers->run_due();
    EXPECT_TRUE(tray_panel_visible());
    fake->press_button({10, 10});
    EXPECT_TRUE(tray_panel_visible());
    timers->run_due();
    EXPECT_FALSE(tray_panel_visible());
    EXPECT_EQ(fake->hook_count(), 0u);
    EXPECT_EQ(b->fake_host->close_calls, 0);  // kept, only hidden
    ASSERT_FALSE(b->fake_host->hidden_calls.empty());
    EXPECT_TRUE(b->fake_host->hidden_calls.back());

    // The toggle of the same click on the icon comes within 350 ms: nothing.
    advance(std::chrono::milliseconds(349));
    tray_panel_toggle(nullptr, url, "{}", &icon);
    EXPECT_FALSE(tray_panel_visible());
    advance(std::chrono::milliseconds(1));
    tray_panel_toggle(nullptr, url, "not json", &icon);
    EXPECT_TRUE(tray_panel_visible());
    EXPECT_EQ(tray_panel_window(), win);
    ASSERT_EQ(b->main->sent.size(), 1u);
    EXPECT_EQ(b->main->sent[0].message.args, (std::vector<std::string>{"painelAberto", R"({"lado":"baixo"})"}));
    EXPECT_TRUE(b->main->loaded.empty());  // not reloaded
    EXPECT_GE(b->fake_host->invalidated, 1);

    // Escape anywhere closes it; so does a toggle.
    fake->press_escape();
    timers->run_due();
    EXPECT_FALSE(tray_panel_visible());
    advance(std::chrono::milliseconds(400));
    tray_panel_toggle(nullptr, url, "{}", &icon);
    EXPECT_TRUE(tray_panel_visible());
    tray_panel_toggle(nullptr, url, "{}", &icon);
    EXPECT_FALSE(tray_panel_visible());

    tray_panel_destroy();
    EXPECT_EQ(tray_panel_window(), nullptr);
    EXPECT_TRUE(fake->layered.empty());
}

TEST_F(WindowsTest, TrayPanelPrewarmLoadsHidden) {
    pl::Rect const icon{1700, 8, 1724, 32};
    model->add_monitor({0, 0, 1920, 1080}, {0, 40, 1920, 1080}, 96, false);
    std::string const url = "https://app.yonu.gg/toast/painel?source=desktop";
    tray_panel_prewarm(nullptr, url, nullptr);
    auto* win = tray_panel_window();
    ASSERT_NE(win, nullptr);
    EXPECT_FALSE(tray_panel_visible());
    EXPECT_EQ(fake->hook_count(), 0u);
    EXPECT_NE(log().find("[Yonu] painel da bandeja pr\xC3\xA9-aquecido"), std::string::npos);
    tray_panel_prewarm(nullptr, url + "&x", nullptr);  // once only
    EXPECT_EQ(tray_panel_window(), win);

    // The first real open is a re-show with the event, at once.
    tray_panel_send("estado", "{}");
    tray_panel_toggle(nullptr, url, "", &icon);
    EXPECT_TRUE(tray_panel_visible());
    ASSERT_EQ(win->pending_messages.size(), 2u);
    EXPECT_EQ(win->pending_messages[1].first, "painelAberto");
    EXPECT_EQ(fake->hook_count(), 2u);
}

TEST_F(WindowsTest, TrayPanelWithoutWatchesStillToggles) {
    fake->fail_hooks = true;
    std::string const url = "https://app.yonu.gg/toast/painel?source=desktop";
    tray_panel_toggle(nullptr, url, "", nullptr);
    EXPECT_TRUE(tray_panel_visible());
    tray_panel_toggle(nullptr, url, "", nullptr);
    EXPECT_FALSE(tray_panel_visible());
}

TEST_F(WindowsTest, TrayPanelWhoseWindowFailedIsCreatedOnTheNextOpen) {
    std::string const url = "https://app.yonu.gg/toast/painel?source=desktop";
    fake->fail_create = true;
    tray_panel_toggle(nullptr, url, "", nullptr);
    ASSERT_NE(tray_panel_window(), nullptr);
    EXPECT_EQ(tray_panel_window()->hwnd, 0u);
    EXPECT_FALSE(tray_panel_visible());
    tray_panel_send("estado", "{}");  // kept for the page

    fake->fail_create = false;
    tray_panel_toggle(nullptr, url, "", nullptr);
    auto* win = tray_panel_window();
    ASSERT_NE(win->hwnd, 0u);
    EXPECT_TRUE(tray_panel_visible());
    EXPECT_EQ(win->cfg.url, url + "&lado=baixo");
    auto b = attach_browser(win);
    ASSERT_EQ(b->main->sent.size(), 1u);
    EXPECT_EQ(b->main->sent[0].message.args[0], "estado");
}

}  // namespace
}  // namespace yonu
