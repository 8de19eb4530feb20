// The tray icon on the status-notifier tray of current desktops: a private
// session bus (dbus-daemon) and a stand-in for the panel's host
// (tests/peers/sni_host) that reads the item's properties and menu and
// clicks the way a panel does; and the desktops with no tray at all.
//
// No X display is used: the X system tray is tested in
// layered_screen_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "desktop/browser/tray.h"
#include "peers/sni_host/fake_sni_host.h"
#include "platform/child_process.h"

#include <glib.h>

namespace yonu {
namespace {

namespace fs = std::filesystem;
namespace pl = platform;
using nlohmann::json;

using testing::PrivateBus;

// The panel's host, read while this process's main context (where the
// tray's D-Bus objects answer) keeps running.
class FakeHost : public testing::FakeSniHost {
public:
    explicit FakeHost(std::string const& bus, bool host_registered = true)
        : FakeSniHost(bus, host_registered, [] {
              while (g_main_context_iteration(nullptr, FALSE)) {}
          }) {}
};

class TraySni : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon does not start";
        saved_display_ = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
        // Only the status-notifier tray is under test here.
        unsetenv("DISPLAY");
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        if (!saved_display_.empty()) setenv("DISPLAY", saved_display_.c_str(), 1);
    }
    static std::vector<std::string> labels(json const& menu) {
        std::vector<std::string> out;
        for (auto const& e : menu) {
            if (e.value("type", "") == "separator") {
                out.emplace_back("---");
            } else {
                out.push_back(e.value("label", "?") + "#" + std::to_string(e.value("id", -1)) +
                              (e.value("enabled", true) ? "" : "(grey)"));
            }
        }
        return out;
    }
    PrivateBus bus_;
    std::string saved_display_;
};

TEST_F(TraySni, TheItemShowsItsTooltipAndMenuAndItsEntriesReachTheHandler) {
    FakeHost host(bus_.address());
    ASSERT_TRUE(host.ready());
    std::vector<TrayMenuId> commands;
    SystemTray tray;
    tray.version_text = L"1.4.27";
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));
    EXPECT_EQ(tray.host, pl::TrayHost::StatusNotifier);
    auto reg = host.next("registered");
    ASSERT_TRUE(reg);
    EXPECT_EQ((*reg)["service"].get<std::string>().rfind("org.kde.StatusNotifierItem-", 0), 0u);

    // The shell's idle tooltip, and a mark set after start-up without a
    // word to the tray: the host's AboutToShow finds it.
    tray.set_tooltip(L"yonu - Aguardando partida...");
    tray.update_ready = true;
    host.send("read");
    auto item = host.next("item");
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["tooltip"], "yonu - Aguardando partida...");
    EXPECT_EQ((*item)["properties"]["Status"], "Active");
    EXPECT_EQ((*item)["properties"]["Id"], "yonu");
    EXPECT_EQ((*item)["properties"]["Menu"], "/MenuBar");
    // The program's own icon, which the panel finds in the theme folder
    // beside the program (the test stands beside the built programs).
    EXPECT_EQ((*item)["properties"]["IconName"], "gg.yonu.Yonu");
    std::string const theme = (*item)["properties"].value("IconThemePath", std::string());
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(theme, std::string(YONU_BIN_DIR) + "/icons", ec)) << theme;
    EXPECT_TRUE(std::filesystem::is_regular_file(theme + "/hicolor/48x48/apps/gg.yonu.Yonu.png")) << theme;
    EXPECT_EQ(labels((*item)["menu"]),
              (std::vector<std::string>{"Yonu v1.4.27#1(grey)", "---", "Reiniciar e atualizar#1005", "---",
                                        "Abrir yonu#1001", "Status#1002", "Mostrar fila de upload#1006",
                                        std::string("Verificar atualiza\xC3\xA7\xC3\xB5") + "es#1004", "---",
                                        "Restaurar tamanho da janela#1009", "Obter logs#1007", "---", "Sair#1003"}));

    // A tooltip past the limit is cut, on this tray too.
    tray.set_tooltip(std::wstring(200, L'a'));
    host.send("read");
    item = host.next("item");
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["tooltip"], std::string(127, 'a'));

    // Entries reach the handler; the grey version line and separators do not.
    for (int id : {1005, 1009, 1003, 1, 2}) EXPECT_TRUE(host.act("click " + std::to_string(id)));
    EXPECT_EQ(commands,
              (std::vector<TrayMenuId>{TrayMenuId::RestartAndUpdate, TrayMenuId::RestoreWindowSize, TrayMenuId::Exit}));

    // A mark the shell announces reaches a host that keeps the menu.
    tray.show_restart_admin = true;
    tray.refresh_menu();
    host.send("read");
    item = host.next("item");
    ASSERT_TRUE(item);
    EXPECT_EQ(labels((*item)["menu"])[11], "Reiniciar como administrador#1008");
    EXPECT_TRUE(host.act("click 1008"));
    EXPECT_EQ(commands.back(), TrayMenuId::RestartAsAdmin);
}

TEST_F(TraySni, ThePanelsActionsFollowTheClickRules) {
    FakeHost host(bus_.address());
    ASSERT_TRUE(host.ready());
    std::vector<TrayMenuId> commands;
    std::vector<TrayClick> clicks;
    SystemTray tray;
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));
    ASSERT_TRUE(host.next("registered"));
    // The panel knows where it drew the icon, the item does not: the tray
    // panel opens at its fallback place.
    pl::Rect r{1, 2, 3, 4};
    EXPECT_FALSE(tray.icon_rect(&r));
    EXPECT_EQ(r, (pl::Rect{1, 2, 3, 4}));

    // Without the shell's click receiver: the primary action opens the window.
    EXPECT_TRUE(host.act("activate"));
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Open}));

    tray.on_click = [&](TrayClick c) { clicks.push_back(c); };
    EXPECT_TRUE(host.act("activate"));
    // The host's click position is kept for the panel's placement.
    EXPECT_EQ(tray.click_point, (pl::Point{10, 20}));
    EXPECT_TRUE(host.act("context"));
    EXPECT_EQ(clicks, (std::vector<TrayClick>{TrayClick::Left, TrayClick::Right}));
    // The secondary action stands in for the double click.
    EXPECT_TRUE(host.act("secondary"));
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Open, TrayMenuId::Open}));

    // After shutdown the item is gone from the bus: calls fail, nothing runs.
    tray.shutdown();
    EXPECT_EQ(tray.host, pl::TrayHost::None);
    EXPECT_FALSE(host.act("activate"));
    EXPECT_EQ(clicks.size(), 2u);
}

// Where no tray runs, initialize says so and the tray stays harmless.
TEST_F(TraySni, WithoutATrayHostInitializeFails) {
    fs::path const runtime = fs::temp_directory_path() / ("yonu-tray-runtime-" + std::to_string(getpid()));
    fs::create_directories(runtime);
    struct Case {
        char const* name;
        bool bus;
        std::optional<bool> host_registered;  // no watcher at all when empty
    };
    for (Case const c : {Case{"no session bus", false, std::nullopt}, Case{"no watcher", true, std::nullopt},
                         Case{"a watcher with no host", true, false}}) {
        SCOPED_TRACE(c.name);
        std::optional<FakeHost> host;
        if (c.host_registered) {
            host.emplace(bus_.address(), *c.host_registered);
            ASSERT_TRUE(host->ready());
        }
        if (c.bus) {
            setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        } else {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        std::string const saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);  // holds no bus
        {
            bool called = false;
            SystemTray tray;
            EXPECT_FALSE(tray.initialize(nullptr, [&](TrayMenuId) { called = true; }));
            EXPECT_EQ(tray.host, pl::TrayHost::None);
            EXPECT_TRUE(static_cast<bool>(tray.on_menu));
            tray.set_tooltip(L"yonu - Aguardando partida...");
            tray.refresh_menu();
            tray.show_context_menu();
            pl::Rect r;
            EXPECT_FALSE(tray.icon_rect(&r));
            EXPECT_FALSE(called);
        }
        if (saved_runtime.empty()) {
            unsetenv("XDG_RUNTIME_DIR");
        } else {
            setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        }
    }
    fs::remove_all(runtime);
}

}  // namespace
}  // namespace yonu
