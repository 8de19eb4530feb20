// The probes for the game look at the user's own processes only: another
// account's program named like the game starts no recording here, holds no
// match's end and makes no stream decision.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/shell/game_watcher.h"
#include "desktop/shell/should_stream.h"
#include "desktop/util/process.h"
#include "platform/child_process.h"
#include "platform/process.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;

class GameProbes : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("yonu-game-probes-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // A shell under the game's name that stays up, its command line
        // saying it spectates.
        game_ = (dir_ / "League of Legends.exe").string();
        fs::copy_file("/bin/sh", game_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts the game as `prefix` says (empty: as this user) and waits until
    // the listing shows it under `uid`.
    bool StartGame(platform::ChildProcess& game, std::vector<std::string> prefix, std::uint32_t uid) {
        platform::SpawnOptions o;
        o.argv = std::move(prefix);
        // Its sleep goes with it and neither holds the test's output open:
        // the test's runner waits for that to close.
        o.argv.insert(o.argv.end(), {game_, "-c",
                                     "exec </dev/null >/dev/null 2>&1; trap 'kill $!; exit 0' TERM; "
                                     "sleep 60 & wait; : spectator 127.0.0.1:80 key 1 NA1"});
        o.search_path = o.argv.front() != game_;
        if (!game.start(o)) return false;
        for (int i = 0; i < 200; ++i) {
            for (auto const& p : find_processes_by_name(L"League of Legends.exe"))
                if (p.pid == static_cast<std::uint32_t>(game.pid()) && platform::process_user_id(p.pid) == uid &&
                    platform::process_image_path(p.pid) == game_)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    fs::path dir_;
    std::string game_;
};

// The user's own game counts as running, and as a spectator's.
TEST_F(GameProbes, TheUsersOwnGameCounts) {
    WatcherHooks const hooks = default_watcher_hooks();
    platform::ChildProcess own;
    ASSERT_TRUE(StartGame(own, {}, platform::current_user_id()));
    EXPECT_TRUE(hooks.game_running());
    EXPECT_TRUE(game_runs_as_spectator());
    own.terminate();
    own.wait();
}

// A game another account runs is not the user's (root starts it as the
// test account; tests/root-tests.txt).
TEST_F(GameProbes, AnotherAccountsGameDoesNotCount) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a game as another account needs root";
    WatcherHooks const hooks = default_watcher_hooks();
    passwd const* pw = ::getpwnam("yonu-tester");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
    platform::ChildProcess other;
    ASSERT_TRUE(StartGame(other,
                          {"setpriv", "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                           "--clear-groups", "--"},
                          pw->pw_uid));
    EXPECT_FALSE(hooks.game_running()) << "another account's game was taken for the user's";
    EXPECT_FALSE(game_runs_as_spectator());
    EXPECT_FALSE(is_own_process_running(L"League of Legends.exe"));
    other.terminate();
    other.wait();
}

}  // namespace
}  // namespace yonu
