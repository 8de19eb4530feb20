// The one lookup of the game's window: the order of its rules on listed
// windows, the shapes the game's window takes under Wine on a real X
// display (the fake game program run as "League of Legends.exe"), Wine's
// virtual desktop among them, the window trees window managers build, and
// the real window managers of the players' desktops.
#include <gtest/gtest.h>
// After GoogleTest: Xlib's macros (None, Bool) would break its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/game_window.h"
#include "recorder/child_process.h"
#include "recorder/wm_desktop.h"
#include "util/scoped_env.h"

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
    for (int i = 0; i < 100 && find_game_window(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(find_game_window().has_value());
}

INSTANTIATE_TEST_SUITE_P(WineShapes, GameWindowOnX11,
                         ::testing::Values("riot", "title", "class", "process", "desktop"));

// $DISPLAY naming an X server of a test's own while the object lives. The
// lookup's connection follows $DISPLAY: it is moved back before the server
// goes, which would otherwise end the process on its next request.
class FinderOn {
public:
    explicit FinderOn(const std::string& display)
        : env_(std::make_unique<yonu::testing::ScopedEnv>("DISPLAY", display)) {
        find_game_window();
    }
    ~FinderOn() {
        env_.reset();
        find_game_window();
    }
    FinderOn(const FinderOn&) = delete;
    FinderOn& operator=(const FinderOn&) = delete;

private:
    std::unique_ptr<yonu::testing::ScopedEnv> env_;
};

// Window trees as window managers build them, made by hand on an X server
// of the suite's own; where a case has a manager's list, a check window
// names itself and the root lists the managed windows, as a running manager
// keeps them.
class GameWindowTrees : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new rec::testing::ChildProcess(
            {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp"}, {}, false);
        if (auto number = server_->read_line(30s); number && !number->empty()) display_ = ":" + *number;
    }
    static void TearDownTestSuite() {
        if (server_ && server_->started()) {
            kill(server_->pid(), SIGTERM);
            server_->wait_exit(10s);
        }
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
        finder_ = std::make_unique<FinderOn>(display_);
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        finder_.reset();
        if (!x_) return;
        XDeleteProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_SUPPORTING_WM_CHECK", False));
        XDeleteProperty(x_, DefaultRootWindow(x_), XInternAtom(x_, "_NET_CLIENT_LIST", False));
        XCloseDisplay(x_);  // its windows go with it
        x_ = nullptr;
    }
    // An empty screen for the next case.
    void fresh() {
        TearDown();
        SetUp();
    }

    // A mapped window inside `parent` (the root when 0).
    Window child(Window parent = 0) {
        if (!parent) parent = DefaultRootWindow(x_);
        Window w = XCreateSimpleWindow(x_, parent, 10, 10, 400, 300, 0, 0, 0);
        XMapWindow(x_, w);
        return w;
    }
    // A chain of `levels` plain windows under `parent`; the innermost one.
    Window nest(int levels, Window parent = 0) {
        for (int i = 0; i < levels; ++i) parent = child(parent);
        return parent;
    }
    void name(Window w, const char* title, const char* cls) {
        XStoreName(x_, w, title);
        std::string instance = cls, klass = cls;
        XClassHint hint{instance.data(), klass.data()};
        XSetClassHint(x_, w, &hint);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(x_, w, XInternAtom(x_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    Window game(Window parent) {
        Window w = child(parent);
        name(w, "League of Legends (TM) Client", "league of legends.exe");
        return w;
    }
    Window wine_desktop(Window parent) {
        Window w = child(parent);
        name(w, "Default - Wine desktop", "explorer.exe");
        return w;
    }
    void set_windows(Window on, const char* property, const std::vector<Window>& windows) {
        std::vector<unsigned long> ids(windows.begin(), windows.end());
        XChangeProperty(x_, on, XInternAtom(x_, property, False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
    }
    // A running manager's check window and its list of managed windows.
    Window manager(const std::vector<Window>& managed) {
        Window check = XCreateSimpleWindow(x_, DefaultRootWindow(x_), -100, -100, 1, 1, 0, 0, 0);
        set_windows(check, "_NET_SUPPORTING_WM_CHECK", {check});
        set_windows(DefaultRootWindow(x_), "_NET_SUPPORTING_WM_CHECK", {check});
        set_windows(DefaultRootWindow(x_), "_NET_CLIENT_LIST", managed);
        return check;
    }
    std::optional<WindowId> found() {
        XSync(x_, False);
        auto g = find_game_window();
        return g ? std::optional<WindowId>(g->window) : std::nullopt;
    }

    static rec::testing::ChildProcess* server_;
    static std::string display_;
    std::unique_ptr<FinderOn> finder_;
    ::Display* x_ = nullptr;
};
rec::testing::ChildProcess* GameWindowTrees::server_ = nullptr;
std::string GameWindowTrees::display_;

// No manager's list: the walk down the tree finds the game however deep a
// manager framed it.
TEST_F(GameWindowTrees, FindsTheGameWhereverAFrameNestsIt) {
    struct Case {
        const char* tree;
        int frames;         // windows between the root and the game (or Wine's desktop)
        bool wine_desktop;  // the game inside Wine's virtual desktop
    };
    const Case cases[] = {
        {"root > game", 0, false},
        {"root > frame > game (openbox, xfwm4, mutter)", 1, false},
        {"root > frame > wrapper > game (KWin)", 2, false},
        {"root > frame > Wine's desktop > game", 1, true},
        {"root > frame > wrapper > Wine's desktop > game", 2, true},
        {"root > frame > wrapper > frame > Wine's desktop > game", 3, true},
    };
    for (const auto& c : cases) {
        // Other programs' windows around it, framed alike.
        name(nest(c.frames + 1), "a terminal", "xterm");
        Window outer = nest(c.frames);
        if (c.wine_desktop) outer = wine_desktop(outer);
        const Window g = game(outer);
        name(nest(c.frames + 1), "a browser", "firefox");
        EXPECT_EQ(found(), g) << c.tree;
        fresh();
    }
}

// With a manager's list, the windows it names are looked at wherever they
// lie, and so is what Wine's desktop holds; windows it does not manage
// (menus, a window given back to the root) still count; a list a manager
// that is gone left behind is not trusted.
TEST_F(GameWindowTrees, FollowsTheWindowManagersOwnList) {
    // Deeper than any walk goes: found through the list alone.
    Window g = game(nest(12));
    manager({nest(1), g});
    EXPECT_EQ(found(), g) << "a listed window";
    fresh();

    Window desktop = wine_desktop(nest(12));
    g = game(desktop);
    manager({desktop});
    EXPECT_EQ(found(), g) << "inside a listed Wine desktop";
    fresh();

    g = game(0);
    manager({nest(1)});
    EXPECT_EQ(found(), g) << "a window at the root the manager does not list";
    fresh();

    g = game(nest(3));
    XDestroyWindow(x_, manager({}));
    EXPECT_EQ(found(), g) << "the list of a manager that has gone";
}

// The game under each window manager of the players' desktops, in a plain
// window and inside Wine's virtual desktop: found, with its process, its
// size and its state, and not once it is gone.
class GameWindowUnderWindowManager : public ::testing::TestWithParam<rec::testing::WindowManager> {};

TEST_P(GameWindowUnderWindowManager, FindsTheGameInAPlainWindowAndInWinesDesktop) {
    rec::testing::WmDesktop desktop(GetParam());
    ASSERT_EQ(desktop.failure(), "");
    FinderOn finder(desktop.display());
    for (const char* shape : {"riot", "desktop"}) {
        SCOPED_TRACE(shape);
        rec::testing::ChildProcess game(
            {std::string(YONU_BIN_DIR) + "/game-window/League of Legends.exe", "--shape", shape, "--x", "130", "--y",
             "70", "--width", "400", "--height", "300", "--print-id"},
            desktop.env());
        ASSERT_EQ(game.read_line(20s).value_or(""), "mapped");
        const std::string id = game.read_line(10s).value_or("");
        ASSERT_EQ(id.rfind("window 0x", 0), 0u) << id;
        const auto window = static_cast<Window>(std::stoul(id.substr(7), nullptr, 16));
        const auto chain = desktop.ancestry(window);
        // Framed by the manager (and by Wine's desktop inside that).
        EXPECT_GE(chain.size(), std::string(shape) == "desktop" ? 3u : 2u) << desktop.name();

        ASSERT_TRUE(desktop.wait_listed(window));
        auto found = find_game_window();
        ASSERT_TRUE(found.has_value()) << chain.size() << " levels down";
        EXPECT_EQ(found->window, window);
        EXPECT_EQ(found->pid, static_cast<std::uint32_t>(game.pid()));
        EXPECT_EQ(found->rect.width(), 400);
        EXPECT_EQ(found->rect.height(), 300);
        EXPECT_FALSE(found->unmapped);

        game.write_line("unmap");
        ASSERT_EQ(game.read_line(10s).value_or(""), "ok");
        for (int i = 0; i < 100 && (found = find_game_window()) && !found->unmapped; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(found.has_value()) << "an unmapped game window is still the game's";
        EXPECT_TRUE(found->unmapped);

        game.kill_hard();
        for (int i = 0; i < 100 && find_game_window(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(find_game_window().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, GameWindowUnderWindowManager, ::testing::ValuesIn(rec::testing::window_managers()),
                         [](const ::testing::TestParamInfo<rec::testing::WindowManager>& info) {
                             return std::string(info.param.name);
                         });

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
