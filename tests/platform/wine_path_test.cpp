#include "platform/wine_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/child_process.h"
#include "platform/wine_launch.h"
#include "util/child_modes.h"

namespace yonu::platform {
namespace {

namespace fs = std::filesystem;

// A process that lives until the test closes its stdin, started with one
// more variable in its environment.
class EnvChild {
public:
    EnvChild(std::string const& name, std::string const& value) {
        SpawnOptions o;
        o.argv = {yonu::testing::self_exe()};
        o.env.emplace_back(name, value);
        o.env.emplace_back("YONU_TEST_CHILD", "sleep");
        o.stdin_mode = StreamMode::Pipe;
        started_ = child_.start(o) && yonu::testing::wait_until_started(child_.pid());
    }
    ~EnvChild() {
        child_.close_stdin();
        child_.wait();
    }
    bool started() const { return started_; }
    int pid() const { return child_.pid(); }

private:
    ChildProcess child_;
    bool started_ = false;
};

class WinePath : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "yonu-wineprefix-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = fs::canonical(tmpl).string();
        // A prefix as Wine lays it out: c: a relative link into the prefix,
        // d: an absolute link elsewhere, z: the Unix root.
        prefix_ = root_ + "/prefix";
        fs::create_directories(prefix_ + "/dosdevices");
        fs::create_directories(prefix_ + "/drive_c/Riot Games/League of Legends");
        std::ofstream(prefix_ + "/drive_c/Riot Games/League of Legends/LeagueClientUx.exe") << "x";
        fs::create_directories(root_ + "/other/data");
        fs::create_directory_symlink("../drive_c", prefix_ + "/dosdevices/c:");
        fs::create_directory_symlink(root_ + "/other", prefix_ + "/dosdevices/d:");
        fs::create_directory_symlink("/", prefix_ + "/dosdevices/z:");
        // WINEPREFIX must come from the child's environment, never ours.
        if (char const* old = std::getenv("WINEPREFIX")) saved_ = old;
        ::unsetenv("WINEPREFIX");
    }
    void TearDown() override {
        fs::remove_all(root_);
        if (!saved_.empty()) ::setenv("WINEPREFIX", saved_.c_str(), 1);
    }
    std::string root_;
    std::string prefix_;
    std::string saved_;
};

TEST_F(WinePath, DrivePathsMapThroughTheChildsPrefix) {
    EnvChild child("WINEPREFIX", prefix_);
    ASSERT_TRUE(child.started());
    std::string const league = prefix_ + "/drive_c/Riot Games/League of Legends";
    struct Case {
        char const* windows;
        std::string unix_path;
    };
    Case const cases[] = {
        {"C:\\Riot Games\\League of Legends\\LeagueClientUx.exe", league + "/LeagueClientUx.exe"},
        // Case-insensitive like Windows; a missing leaf keeps its spelling.
        {"c:/riot games/LEAGUE OF LEGENDS/lockfile", league + "/lockfile"},
        {"C:\\Riot Games/League of Legends\\\\.\\lockfile", league + "/lockfile"},
        {"\\\\?\\C:\\Riot Games", prefix_ + "/drive_c/Riot Games"},
        // ".." stops at the drive's root.
        {"C:\\a\\..\\..\\..\\Riot Games", prefix_ + "/drive_c/Riot Games"},
        {"C:\\", prefix_ + "/drive_c"},
        {"D:\\Data\\New Folder\\x.txt", root_ + "/other/data/New Folder/x.txt"},
        {"z:\\etc", "/etc"},
        // Not mappable: no link for the drive, relative, UNC, drive-relative, empty.
        {"E:\\x", ""},
        {"Riot Games\\x", ""},
        {"\\\\server\\share\\x", ""},
        {"C:Riot Games", ""},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(wine_unix_path(child.pid(), c.windows), c.unix_path) << c.windows;
}

TEST_F(WinePath, WithoutWineprefixTheChildsHomeHoldsTheDefaultPrefix) {
    std::string home = root_ + "/home";
    fs::create_directories(home);
    fs::rename(prefix_, home + "/.wine");
    {
        EnvChild child("HOME", home);
        ASSERT_TRUE(child.started());
        EXPECT_EQ(wine_unix_path(child.pid(), "C:\\Riot Games"), home + "/.wine/drive_c/Riot Games");
    }
    // A prefix without the drive link, a relative prefix, a process that is gone.
    EnvChild bare("WINEPREFIX", root_ + "/other");
    ASSERT_TRUE(bare.started());
    EXPECT_EQ(wine_unix_path(bare.pid(), "C:\\Riot Games"), "");
    EnvChild relative("WINEPREFIX", "home/.wine");
    ASSERT_TRUE(relative.started());
    EXPECT_EQ(wine_unix_path(relative.pid(), "C:\\Riot Games"), "");
    EXPECT_EQ(wine_unix_path(0x7FFFFFF0, "C:\\Riot Games"), "");
    EXPECT_EQ(wine_unix_path(-1, "C:\\Riot Games"), "");
}

TEST_F(WinePath, UnixPathsGetTheWindowsNameWineGivesThem) {
    std::string const league = prefix_ + "/drive_c/Riot Games/League of Legends";
    fs::create_directory_symlink(league, root_ + "/atalho");
    struct Case {
        std::string unix_path;
        std::string windows;
    };
    Case const cases[] = {
        {league, "C:\\Riot Games\\League of Legends"},
        {prefix_ + "/drive_c", "C:\\"},
        {prefix_ + "/drive_c/x/../Riot Games/novo/", "C:\\Riot Games\\novo"},
        // A link into the drive is followed, as Wine does.
        {root_ + "/atalho/replays", "C:\\Riot Games\\League of Legends\\replays"},
        {root_ + "/other/data/a b", "D:\\data\\a b"},
        {"/tmp/yonu dados/ação ✓/r-1", "Z:\\tmp\\yonu dados\\ação ✓\\r-1"},
        {"/", "Z:\\"},
        {"relativo/x", ""},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(wine_windows_path(prefix_, c.unix_path), c.windows) << c.unix_path;
    // And back.
    EXPECT_EQ(wine_unix_path_in(prefix_, wine_windows_path(prefix_, league)), league);

    // A prefix whose dosdevices are missing still has drive_c as C: and the
    // rest on Z:; no prefix at all puts everything on Z:.
    fs::remove_all(prefix_ + "/dosdevices");
    EXPECT_EQ(wine_windows_path(prefix_, league), "C:\\Riot Games\\League of Legends");
    std::string z = "Z:";
    for (char ch : root_ + "/other") z += ch == '/' ? '\\' : ch;
    EXPECT_EQ(wine_windows_path(prefix_, root_ + "/other"), z);
    EXPECT_EQ(wine_windows_path("", "/srv/a b"), "Z:\\srv\\a b");
}

// The prefix a game folder belongs to: the one whose C: drive holds it,
// however deep and through whatever link; never a look-alike "drive_c".
TEST_F(WinePath, AFolderBelongsToThePrefixWhoseDriveHoldsIt) {
    fs::create_directories(root_ + "/loose/drive_c/Games");
    fs::create_directory_symlink(prefix_ + "/drive_c/Riot Games", root_ + "/riot-link");
    struct Case {
        std::string path;
        std::string prefix;
    };
    Case const cases[] = {
        {prefix_ + "/drive_c/Riot Games/League of Legends", prefix_},
        {prefix_ + "/drive_c/Riot Games/League of Legends/Game/not yet there", prefix_},
        {prefix_ + "/drive_c", prefix_},
        {root_ + "/riot-link/League of Legends", prefix_},
        {root_ + "/other/data", ""},
        {root_ + "/loose/drive_c/Games", ""},
        {"relative/drive_c/x", ""},
        {"", ""},
    };
    for (auto const& c : cases) EXPECT_EQ(wine_prefix_holding(c.path), c.prefix) << c.path;
    // A Windows program is told apart by its image, not by its name.
    std::ofstream(root_ + "/game.exe") << "MZ\x90";
    std::ofstream(root_ + "/script.exe") << "#!/bin/sh\n";
    EXPECT_TRUE(is_windows_program(root_ + "/game.exe"));
    EXPECT_FALSE(is_windows_program(root_ + "/script.exe"));
    EXPECT_FALSE(is_windows_program(root_ + "/missing.exe"));
}

}  // namespace
}  // namespace yonu::platform
