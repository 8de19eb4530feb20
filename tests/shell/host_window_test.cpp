#include "desktop/shell/host_window.h"
#include "desktop/browser/tray.h"
#include "desktop/core/config_manager.h"
#include "desktop/util/dpi.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

TEST(HostWindowSize, TheDefaultFitsTheWorkAreaAtTheMonitorsScale) {
    struct Case {
        float scale;
        platform::Rect work, expected;
    };
    std::vector<Case> const cases = {
        {1.5f, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
        {1.0f, {0, 0, 1920, 1040}, {320, 120, 1600, 920}},
        {1.25f, {1920, 0, 3840, 1080}, {2080, 40, 3680, 1040}},
        {1.0f, {0, 0, 800, 600}, {0, 0, 800, 600}},
    };
    for (auto const& c : cases) EXPECT_EQ(default_host_rect(c.scale, c.work), c.expected) << c.scale;
}

TEST(HostWindowSize, APlacementFromAnotherScaleIsRescaledFromTwoPercentOn) {
    WindowState s;
    s.w = 1000;
    s.h = 700;
    s.scale = 1.0f;
    WindowState a = s;
    EXPECT_TRUE(rescale_saved_placement(a, 1.25f));
    EXPECT_EQ(a.w, 1250);
    EXPECT_EQ(a.h, 875);
    EXPECT_FLOAT_EQ(a.scale, 1.25f);
    WindowState b = s;
    EXPECT_FALSE(rescale_saved_placement(b, 1.01f));
    EXPECT_EQ(b.w, 1000);
    WindowState c = s;
    c.scale = 0.0f;  // saved before scales were recorded
    EXPECT_FALSE(rescale_saved_placement(c, 2.0f));
}

class HostWindowTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        ::setenv("XDG_DATA_HOME", path("data").c_str(), 1);
        g_app.config = std::make_shared<ConfigManager>();
    }
    void TearDown() override {
        destroy_host_window();
        g_browser_creating = false;
        g_pending_url.clear();
        g_host_normal_rect = {};
        ShellTest::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }
};

TEST_F(HostWindowTest, ARefusedBrowserLeavesNoWindowAndTheNextCallTriesAgain) {
    // The engine is not running in unit tests, so it refuses the browser.
    ensure_cef_browser("https://app.yonu.gg/?source=desktop");
    EXPECT_TRUE(logged("[Yonu] Host window 1280x800 @320,120 (scale=1.00 work=1920x1040)"));
    EXPECT_TRUE(logged("[Yonu] ERRO: CefBrowserHost::CreateBrowser recusou!"));
    EXPECT_EQ(g_host_hwnd, 0u);
    EXPECT_EQ(g_app.client, nullptr);
    EXPECT_FALSE(g_browser_creating);
    EXPECT_TRUE(hosts_->hosts.empty());
    hosts_->fail_create = true;
    ensure_cef_browser("https://app.yonu.gg/?source=desktop");
    EXPECT_TRUE(logged("[Yonu] ERRO: falha ao criar janela host!"));
}

TEST_F(HostWindowTest, ASavedPlacementFromAnotherScaleIsRescaledWhenRestored) {
    model_->set_monitor_dpi(primary_, 120);  // 1.25
    WindowState saved;
    saved.x = 100;
    saved.y = 100;
    saved.w = 1000;
    saved.h = 600;
    saved.scale = 1.0f;
    g_app.config->set_window_state("main", saved);
    // The engine refuses the browser here, so the window is made, placed
    // and destroyed again: its rectangle is read as it went.
    ensure_cef_browser("https://app.yonu.gg/?source=desktop");
    ASSERT_EQ(hosts_->rects_when_destroyed.size(), 1u);
    EXPECT_EQ(hosts_->rects_when_destroyed[0], (platform::Rect{100, 100, 1350, 850}));
    EXPECT_TRUE(logged("[Yonu] Janela salva noutra escala: reescalada pra 1250x750 (scale=1.25)"));
}

// A window the test made stand in for the host: hide, hint, placement.
TEST_F(HostWindowTest, CloseHidesToTheTrayAndTheHintIsShownOnce) {
    platform::HostWindowParams p;
    p.rect = {100, 100, 1380, 900};
    p.proc = host_wnd_proc;
    g_host_hwnd = hosts_->create(p);
    hosts_->show(g_host_hwnd, platform::ShowCommand::Show);
    g_app.tray = std::make_shared<SystemTray>();
    g_app.tray->added = true;
    hosts_->send(g_host_hwnd, {platform::HostMessage::Close});
    EXPECT_FALSE(model_->is_visible(g_host_hwnd));
    EXPECT_TRUE(g_app.config->trayHintSeen);
    EXPECT_EQ(count_logged("[Yonu] Janela CEF fechada (minimizou pra tray)."), 1);
    WindowState saved;
    ASSERT_TRUE(g_app.config->window_state("main", saved));
    EXPECT_EQ(saved.w, 1280);
    hosts_->show(g_host_hwnd, platform::ShowCommand::Show);
    hosts_->send(g_host_hwnd, {platform::HostMessage::Close});
    EXPECT_EQ(count_logged("[Yonu] Janela CEF fechada (minimizou pra tray)."), 2);
}

// Without a tray a hidden window could not be reached again and nothing
// else would quit: closing quits, through the main loop's shutdown, with
// the window's placement saved.
TEST_F(HostWindowTest, WithoutATrayCloseQuitsTheProgram) {
    platform::HostWindowParams p;
    p.rect = {100, 100, 1380, 900};
    p.proc = host_wnd_proc;
    g_host_hwnd = hosts_->create(p);
    hosts_->show(g_host_hwnd, platform::ShowCommand::Show);
    ASSERT_FALSE(g_app.quit_requested);
    hosts_->send(g_host_hwnd, {platform::HostMessage::Close});
    EXPECT_TRUE(g_app.quit_requested);
    g_app.quit_requested = false;
    EXPECT_TRUE(model_->is_visible(g_host_hwnd));
    EXPECT_FALSE(g_app.config->trayHintSeen);
    EXPECT_EQ(count_logged("[Yonu] Sem bandeja: janela fechada, encerrando o programa."), 1);
    WindowState saved;
    ASSERT_TRUE(g_app.config->window_state("main", saved));
    EXPECT_EQ(saved.w, 1280);
}

TEST_F(HostWindowTest, TheMarginResizesAndTheBrowserFillsAMaximisedWindow) {
    platform::HostWindowParams p;
    p.rect = {0, 0, 1000, 800};
    p.proc = host_wnd_proc;
    p.hit_test = host_hit_test;
    g_host_hwnd = hosts_->create(p);
    hosts_->show(g_host_hwnd, platform::ShowCommand::Show);
    EXPECT_EQ(host_hit_test(g_host_hwnd, {20, 3}), static_cast<int>(HitTest::Top));
    EXPECT_EQ(host_hit_test(g_host_hwnd, {20, 8}), static_cast<int>(HitTest::Client));
    EXPECT_EQ(host_hit_test(g_host_hwnd, {2, 2}), static_cast<int>(HitTest::TopLeft));
    hosts_->send(g_host_hwnd, {platform::HostMessage::Size, platform::SizeKind::Restored});
    EXPECT_EQ(hosts_->hosts[g_host_hwnd].child, (platform::Rect{6, 6, 994, 794}));
    model_->set_window_state(g_host_hwnd, platform::ShowState::Maximized);
    hosts_->send(g_host_hwnd, {platform::HostMessage::Size, platform::SizeKind::Maximized});
    EXPECT_EQ(hosts_->hosts[g_host_hwnd].child.left, 0);
    WindowState saved;
    ASSERT_TRUE(g_app.config->window_state("main", saved));
    EXPECT_TRUE(saved.maximized);
}

}  // namespace
}  // namespace yonu
