// The one lookup of the game's window: the order of its rules on listed
// windows, and the shapes the game's window takes under Wine on a real X
// display (the fake game program run as "League of Legends.exe"), Wine's
// virtual desktop among them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/game_window.h"
#include "recorder/child_process.h"

namespace yonu::platform {
namespace {

using namespace std::chrono_literals;

TEST(GameWindowSpec, SplitsAndDecodesItsThreeParts) {
    auto s = parse_game_window_spec(kGameWindowSpec);
    EXPECT_EQ(s.title, "League of Legends (TM) Client");
    EXPECT_EQ(s.window_class, "RiotWindowClass");
    EXPECT_EQ(s.exe, "League of Legends.exe");
    s = parse_game_window_spec("a#3Ab#22:cls");
    EXPECT_EQ(s.title, "a:b#");
    EXPECT_EQ(s.window_class, "cls");
    EXPECT_EQ(s.exe, "");
    s = parse_game_window_spec("::Discord.exe");
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.exe, "Discord.exe");
}

TEST(GameWindowPick, FollowsTitleThenClassThenProcessAndPrefersMappedWindows) {
    const auto spec = parse_game_window_spec(kGameWindowSpec);
    auto names = [](std::uint32_t pid) { return pid == 7 ? std::string("LEAGUE OF LEGENDS.EXE") : "bash"; };
    const WindowFacts titled{1, "League of Legends (TM) Client", "explorer.exe", "explorer.exe", 0, true};
    const WindowFacts wine_class{2, "", "league of legends.exe", "league of legends.exe", 0, true};
    const WindowFacts riot_class{3, "", "x", "riotwindowclass", 0, true};
    const WindowFacts by_pid{4, "", "steam_app_0", "steam_app_0", 7, true};
    const WindowFacts other{5, "League of Legends (TM) Client ", "bash", "Bash", 8, true};
    WindowFacts hidden_title = titled;
    hidden_title.window = 6;
    hidden_title.mapped = false;

    struct Case {
        const char* what;
        std::vector<WindowFacts> windows;
        std::optional<WindowId> expected;
    };
    const Case cases[] = {
        {"title beats class and process", {by_pid, wine_class, titled}, 1},
        {"Wine's class (exe name, any case)", {other, by_pid, wine_class}, 2},
        {"the Windows class, any case", {other, riot_class}, 3},
        {"only the process names it", {other, by_pid}, 4},
        {"a near title is no title", {other}, std::nullopt},
        {"mapped beats unmapped within a rule", {hidden_title, titled}, 1},
        {"an unmapped match still counts", {other, hidden_title}, 6},
    };
    for (const auto& c : cases) {
        auto index = pick_game_window(c.windows, spec, names);
        std::optional<WindowId> got;
        if (index) got = c.windows[*index].window;
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(GameWindowPick, AsksAboutEachProcessOnce) {
    int asked = 0;
    std::vector<WindowFacts> windows(5, WindowFacts{9, "", "a", "b", 42, true});
    pick_game_window(windows, parse_game_window_spec(kGameWindowSpec), [&](std::uint32_t) {
        ++asked;
        return std::string("bash");
    });
    EXPECT_EQ(asked, 1);
}

// The fake game program under the game's executable name, in each Wine shape.
class GameWindowOnX11 : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no DISPLAY (run under scripts/test)";
    }
};

TEST_P(GameWindowOnX11, FindsTheWindowItsRectangleProcessAndState) {
    rec::testing::ChildProcess game({std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--shape",
                                     GetParam(), "--x", "130", "--y", "70", "--width", "400", "--height", "300"});
    ASSERT_EQ(game.read_line(10s).value_or(""), "mapped");

    auto found = find_game_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(game.pid()));
    EXPECT_EQ(found->rect, (Rect{130, 70, 530, 370}));
    EXPECT_FALSE(found->unmapped);

    game.write_line("move 300 200");
    ASSERT_EQ(game.read_line(10s).value_or(""), "ok");
    found = find_game_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->rect, (Rect{300, 200, 700, 500}));

    game.write_line("unmap");
    ASSERT_EQ(game.read_line(10s).value_or(""), "ok");
    found = find_game_window();
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->unmapped);

    game.kill_hard();
    game.wait_exit(10s);
    for (int i = 0; i < 100 && find_game_window(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(find_game_window().has_value());
}

INSTANTIATE_TEST_SUITE_P(WineShapes, GameWindowOnX11,
                         ::testing::Values("riot", "title", "class", "process", "desktop"));

TEST(GameWindowLookup, TestsMayAnswerInsteadOfTheDesktop) {
    auto previous = set_game_window_lookup([](GameWindowSpec const& spec) -> std::optional<GameWindow> {
        if (spec.exe != "x.exe") return std::nullopt;
        return GameWindow{5, Rect{0, 0, 10, 10}, 9, false, false};
    });
    EXPECT_EQ(find_game_window("t:c:x.exe")->pid, 9u);
    EXPECT_FALSE(find_game_window("t:c:y.exe").has_value());
    set_game_window_lookup(previous);
}

}  // namespace
}  // namespace yonu::platform
