// The tray icon against a model of the system tray: the menu for each set
// of marks, click and command delivery, tooltip and balloon limits, the
// icon rectangle.
#include "desktop/browser/tray.h"

#include <gtest/gtest.h>

#include <optional>

#include "browser/fake_tray_icon.h"

namespace yonu {
namespace {

namespace pl = platform;
using testing::FakeTrayIcon;
using testing::TrayModel;

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        pl::set_tray_icon_factory([this] { return std::make_unique<FakeTrayIcon>(&model); });
    }
    void TearDown() override { pl::set_tray_icon_factory(nullptr); }
    void click(pl::TrayMouse kind, bool shift = false) {
        model.on_mouse(pl::TrayMouseEvent{kind, shift, std::nullopt});
    }
    static std::vector<std::string> texts(std::vector<pl::TrayMenuItem> const& items) {
        std::vector<std::string> out;
        for (auto const& i : items)
            out.push_back(i.separator ? "---" : i.text + "#" + std::to_string(i.id) + (i.grayed ? "(grey)" : ""));
        return out;
    }
    TrayModel model;
};

TEST_F(TrayTest, MenuForEachSetOfMarks) {
    using V = std::vector<std::string>;
    V const tail = {"Abrir yonu#1001",
                    "Status#1002",
                    "Mostrar fila de upload#1006",
                    "Verificar atualiza\u00e7\u00f5es#1004",
                    "---",
                    "Restaurar tamanho da janela#1009",
                    "Obter logs#1007"};
    V plain = tail;
    plain.insert(plain.end(), {"---", "Sair#1003"});
    EXPECT_EQ(texts(detail::tray_menu_items(L"", false, false, false)), plain);

    V full = {"Yonu v1.4.27#0(grey)", "---", "Reiniciar e atualizar#1005", "---"};
    full.insert(full.end(), tail.begin(), tail.end());
    full.insert(full.end(), {"Reiniciar como administrador#1008", "---", "Sair#1003"});
    EXPECT_EQ(texts(detail::tray_menu_items(L"1.4.27", true, false, true)), full);

    auto checking = texts(detail::tray_menu_items(L"1.4.27", false, true, false));
    EXPECT_EQ(checking[0], "Yonu v1.4.27#0(grey)");
    EXPECT_EQ(checking[1], "---");
    EXPECT_EQ(checking[2], "Abrir yonu#1001");
    EXPECT_EQ(checking[5], "Verificando...#1004(grey)");
}

TEST_F(TrayTest, InitializeAddsTheIconWithItsTooltip) {
    std::vector<TrayMenuId> commands;
    SystemTray tray;
    EXPECT_EQ(SystemTray::instance_, &tray);
    pl::Rect r{1, 2, 3, 4};
    EXPECT_FALSE(tray.icon_rect(&r));  // before initialize
    EXPECT_EQ(tray.host, pl::TrayHost::None);
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));
    EXPECT_TRUE(model.shown);
    EXPECT_EQ(tray.host, pl::TrayHost::Legacy);
    EXPECT_EQ(model.tooltip, "yonu - Aguardando League of Legends...");

    tray.set_tooltip(std::wstring(200, L'a'));
    EXPECT_EQ(model.tooltip, std::string(127, 'a'));
    tray.show_notification(std::wstring(70, L't'), std::wstring(300, L'x'));
    EXPECT_EQ(model.balloon_title.size(), 63u);
    EXPECT_EQ(model.balloon_text.size(), 255u);
    EXPECT_EQ(model.balloon_timeout, 3000);

    EXPECT_FALSE(tray.icon_rect(nullptr));
    EXPECT_FALSE(tray.icon_rect(&r));               // the tray cannot tell
    model.rect = pl::Rect{1700, 1045, 1700, 1069};  // empty
    EXPECT_FALSE(tray.icon_rect(&r));
    EXPECT_EQ(r, (pl::Rect{1, 2, 3, 4}));
    model.rect = pl::Rect{1700, 1045, 1724, 1069};
    EXPECT_TRUE(tray.icon_rect(&r));
    EXPECT_EQ(r, *model.rect);

    tray.shutdown();
    tray.shutdown();
    EXPECT_FALSE(model.shown);
    pl::Rect untouched{9, 9, 9, 9};
    EXPECT_FALSE(tray.icon_rect(&untouched));
    tray.set_tooltip(L"ignored");
    EXPECT_EQ(model.tooltip, std::string(127, 'a'));
}

TEST_F(TrayTest, AFailedAddKeepsTheMenuFunctionAndDoesNothingElse) {
    model.accept_add = false;
    SystemTray tray;
    bool called = false;
    EXPECT_FALSE(tray.initialize(nullptr, [&](TrayMenuId) { called = true; }));
    EXPECT_TRUE(static_cast<bool>(tray.on_menu));
    tray.set_tooltip(L"x");
    pl::Rect r;
    EXPECT_FALSE(tray.icon_rect(&r));
    EXPECT_FALSE(called);
}

TEST_F(TrayTest, ClicksAndCommandsWithoutAClickReceiver) {
    std::vector<TrayMenuId> commands;
    SystemTray tray;
    tray.version_text = L"1.4.27";
    tray.update_ready = true;
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));

    click(pl::TrayMouse::LeftUp);
    click(pl::TrayMouse::LeftDoubleClick);
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Open, TrayMenuId::Open}));

    click(pl::TrayMouse::RightUp);
    ASSERT_EQ(model.menus, 1);
    EXPECT_EQ(model.last_menu[2].text, "Reiniciar e atualizar");
    model.menu_done(1005);
    EXPECT_EQ(commands.back(), TrayMenuId::RestartAndUpdate);
    click(pl::TrayMouse::RightUp);
    model.menu_done(0);  // closed without a choice
    EXPECT_EQ(commands.size(), 3u);
}

// A tray given its own entries shows them whatever the marks say, and a
// choice still reaches the menu function.
TEST_F(TrayTest, OwnEntriesReplaceTheMenu) {
    std::vector<TrayMenuId> commands;
    SystemTray tray;
    tray.update_ready = true;
    tray.version_text = L"1.4.27";
    tray.menu_entries = [] {
        return std::vector<pl::TrayMenuItem>{
            {"Abrir yonu", 1001, false, false}, {"", 0, true, false}, {"Sair", 1003, false, false}};
    };
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));
    click(pl::TrayMouse::RightUp);
    ASSERT_EQ(model.menus, 1);
    EXPECT_EQ(texts(model.last_menu), (std::vector<std::string>{"Abrir yonu#1001", "---", "Sair#1003"}));
    model.menu_done(1003);
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Exit}));
}

TEST_F(TrayTest, ClicksGoToTheClickReceiverExceptShiftRightAndDoubleClick) {
    std::vector<TrayMenuId> commands;
    std::vector<TrayClick> clicks;
    SystemTray tray;
    ASSERT_TRUE(tray.initialize(nullptr, [&](TrayMenuId id) { commands.push_back(id); }));
    tray.on_click = [&](TrayClick c) { clicks.push_back(c); };
    tray.needs_elevation = true;
    EXPECT_TRUE(tray.show_restart_admin);

    click(pl::TrayMouse::LeftUp);
    click(pl::TrayMouse::RightUp);
    EXPECT_EQ(clicks, (std::vector<TrayClick>{TrayClick::Left, TrayClick::Right}));
    EXPECT_EQ(model.menus, 0);
    click(pl::TrayMouse::LeftDoubleClick);
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Open}));
    // A status-notifier tray's secondary action stands in for the double click.
    click(pl::TrayMouse::MiddleUp);
    EXPECT_EQ(commands, (std::vector<TrayMenuId>{TrayMenuId::Open, TrayMenuId::Open}));
    click(pl::TrayMouse::RightUp, true);
    ASSERT_EQ(model.menus, 1);
    EXPECT_EQ(texts(model.last_menu)[7], "Reiniciar como administrador#1008");
}

TEST_F(TrayTest, LateMenuChoiceAfterDestructionIsDropped) {
    std::function<void(int)> done;
    {
        SystemTray tray;
        ASSERT_TRUE(tray.initialize(nullptr, [](TrayMenuId) { FAIL() << "no command expected"; }));
        tray.show_context_menu();
        done = model.menu_done;
    }
    EXPECT_EQ(SystemTray::instance_, nullptr);
    done(1003);
}

}  // namespace
}  // namespace yonu
