// Finding and starting Wine's loader: PATH's folders, the loader a running
// Windows program uses, files that only look like programs, and the
// elevated program starting Windows programs as its user.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "platform/child_process.h"
#include "platform/wine_launch.h"
#include "platform/wine_path.h"
#include "util/child_modes.h"
#include "util/scoped_env.h"

namespace yonu::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "yonu-wine-loader-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_program(fs::path const& p, std::string const& text = "#!/bin/sh\nexit 0\n") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// An empty PATH entry means the current folder to a shell; a "wine" that
// happens to lie where we run must never be taken for Wine.
TEST(WineLoader, OnlyAbsolutePathFoldersAreSearched) {
    TempDir dir;
    write_program(dir.path / "here" / "wine");
    write_program(dir.path / "bin" / "wine64");
    fs::path const cwd = fs::current_path();
    fs::current_path(dir.path / "here");
    struct Back {
        fs::path p;
        ~Back() { fs::current_path(p); }
    } back{cwd};
    for (std::string const& path : {std::string(":"), std::string("::"), std::string("."), std::string("here"),
                                    std::string(":/nonexistent"), std::string("/nonexistent:")}) {
        ScopedEnv env("PATH", path.c_str());
        EXPECT_EQ(find_wine(), "") << "PATH=" << path;
    }
    std::string const path = ":" + (dir.path / "bin").string();
    ScopedEnv env("PATH", path.c_str());
    EXPECT_EQ(find_wine(), (dir.path / "bin" / "wine64").string());
}

// A FIFO or a device named like the game is not a Windows program, and
// looking at it does not wait for a writer.
TEST(WineLoader, OnlyARegularFileWithTheImageMarkIsAWindowsProgram) {
    TempDir dir;
    fs::path const fifo = dir.path / "League of Legends.exe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto answer = std::async(std::launch::async, [&] { return is_windows_program(fifo.string()); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        std::ofstream(fifo) << "MZ";  // lets the blocked read end
        FAIL() << "is_windows_program waited on a FIFO";
    }
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(is_windows_program("/dev/zero"));
    EXPECT_FALSE(is_windows_program(dir.path.string()));
    std::ofstream(dir.path / "game.exe", std::ios::binary) << "MZ\x90";
    EXPECT_TRUE(is_windows_program((dir.path / "game.exe").string()));
    std::ofstream(dir.path / "text.exe", std::ios::binary) << "M";
    EXPECT_FALSE(is_windows_program((dir.path / "text.exe").string()));
}

// Whether the child runs `image` yet, with its environment in place.
bool runs(ChildProcess const& p, fs::path const& image) {
    return yonu::testing::wait_until_runs(p.pid(), image, std::chrono::seconds(5));
}

// The loader of a running Windows program: the WINELOADER Wine sets in its
// programs' environment, else the loader it runs as.
TEST(WineLoader, TheLoaderOfARunningProgramComesFromItsEnvironmentOrItsImage) {
    TempDir dir;
    fs::path const build = dir.path / "wine-ge" / "bin";
    write_program(build / "wine");
    fs::create_directories(build);
    fs::copy_file("/bin/sleep", build / "wine64-preloader");
    write_program(build / "wine64");

    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{{"WINELOADER", (build / "wine").string()}}, (build / "wine").string()},
        // Not a usable loader in the environment: the image's own.
        {{{"WINELOADER", "wine"}}, (build / "wine64").string()},
        {{{"WINELOADER", (dir.path / "missing").string()}}, (build / "wine64").string()},
        {{}, (build / "wine64").string()},
    };
    for (auto const& c : cases) {
        ChildProcess p;
        SpawnOptions o;
        o.program = (build / "wine64-preloader").string();
        o.argv = {"C:\\Riot Games\\LeagueClientUx.exe", "30"};
        o.env = c.env;
        ScopedEnv clear("WINELOADER", nullptr);
        ASSERT_TRUE(p.start(o));
        ASSERT_TRUE(runs(p, build / "wine64-preloader"));
        EXPECT_EQ(wine_loader_of(static_cast<int>(p.pid())), c.expected);
        p.kill();
        p.wait();
    }
    // A program that is not Wine's has no loader.
    ChildProcess plain;
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    ScopedEnv clear("WINELOADER", nullptr);
    ASSERT_TRUE(plain.start(o));
    ASSERT_TRUE(runs(plain, fs::canonical("/bin/sleep")));
    EXPECT_EQ(wine_loader_of(static_cast<int>(plain.pid())), "");
    plain.kill();
    plain.wait();
    EXPECT_EQ(wine_loader_of(0), "");
}

// A program run in a client's prefix with the client's loader gets the Wine
// settings the client was started with (its wineserver drops a program whose
// synchronisation differs); the prefix, loader and debug channels stay ours.
TEST(WineLoader, TheSettingsOfARunningProgramComeFromItsEnvironment) {
    ChildProcess p;
    SpawnOptions o;
    o.argv = {"/bin/sleep", "30"};
    o.env = {{"WINEESYNC", "1"},
             {"WINEFSYNC", "1"},
             {"WINEPREFIX", "/home/u/.wine"},
             {"WINELOADER", "/opt/wine"},
             {"WINEDEBUG", "+relay"},
             {"WINE_LARGE_ADDRESS_AWARE", "1"},
             {"NOT_WINE", "x"},
             {"WINEDLLOVERRIDES", "d3d11=n"}};
    ASSERT_TRUE(p.start(o));
    ASSERT_TRUE(runs(p, fs::canonical("/bin/sleep")));
    auto settings = wine_settings_of(static_cast<int>(p.pid()));
    p.kill();
    p.wait();
    std::sort(settings.begin(), settings.end());
    std::vector<std::pair<std::string, std::string>> const expected = {
        {"WINEDLLOVERRIDES", "d3d11=n"}, {"WINEESYNC", "1"}, {"WINEFSYNC", "1"}, {"WINE_LARGE_ADDRESS_AWARE", "1"}};
    EXPECT_EQ(settings, expected);
    EXPECT_TRUE(wine_settings_of(0).empty());
}

// Restarted through pkexec the program has root's rights, but a Windows
// program still runs as the user who asked, in that user's prefix.
TEST(WineLoader, AnElevatedProgramStartsWindowsProgramsAsItsUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root's rights, as pkexec gives them";
    TempDir dir;
    fs::permissions(dir.path, fs::perms::all);
    fs::path const out = dir.path / "who";
    ScopedEnv pkexec_uid("PKEXEC_UID", "65534");
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "id -u > '" + out.string() + "'; printf '%s' \"$WINEPREFIX\" >> '" + out.string() + "'"};
    // The loader stands in as /usr/bin/env, which runs the rest.
    run_through_wine(o, "/usr/bin/env", "/home/user/.wine");
    ASSERT_FALSE(o.argv.empty());
    EXPECT_EQ(fs::path(o.argv[0]).filename(), "setpriv");
    ChildProcess p;
    ASSERT_TRUE(p.start(o));
    EXPECT_EQ(p.wait(), 0);
    std::ifstream in(out);
    std::string uid, prefix;
    std::getline(in, uid);
    std::getline(in, prefix);
    EXPECT_EQ(uid, "65534");
    EXPECT_EQ(prefix, "/home/user/.wine");

    // Without pkexec's mark, nothing changes hands.
    ScopedEnv none("PKEXEC_UID", nullptr);
    SpawnOptions plain;
    plain.argv = {"game.exe"};
    run_through_wine(plain, "/usr/bin/wine", "/p");
    EXPECT_EQ(plain.argv, (std::vector<std::string>{"/usr/bin/wine", "game.exe"}));
}

}  // namespace
}  // namespace yonu::platform
