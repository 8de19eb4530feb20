#include "platform/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "util/adopted_orphans.h"
#include "util/child_modes.h"

namespace yonu::platform {
namespace {

using namespace std::chrono_literals;

// True until the process has become a zombie.
bool process_state_is_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Process, JoinQuotesLikeAWindowsCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    std::vector<Case> cases = {
        {{}, ""},
        {{"a", "b"}, "a b"},
        {{"C:/Riot Games/LeagueClientUx.exe", "--app-port=1234"},
         "\"C:/Riot Games/LeagueClientUx.exe\" --app-port=1234"},
        {{""}, "\"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"tail\\ end\\"}, "\"tail\\ end\\\\\""},
        {{"no\\quote"}, "no\\quote"},
    };
    for (auto const& c : cases) EXPECT_EQ(join_command_line(c.args), c.expected);
}

TEST(Process, OwnProcessIsListedByItsFullExecutableName) {
    auto list = list_processes();
    ASSERT_TRUE(list.has_value());
    std::string exe = yonu::testing::self_exe();
    std::string name = std::filesystem::path(exe).filename().string();
    ASSERT_GT(name.size(), 15u);  // longer than the kernel's cut of `comm`
    bool found = false;
    for (auto const& e : *list)
        if (e.pid == current_pid()) {
            found = true;
            EXPECT_EQ(e.exe_name, name);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(process_image_path(current_pid()), exe);
}

TEST(Process, CommandLineOfAChildAndFailureReasons) {
    ChildProcess child;
    SpawnOptions o;
    o.argv = {yonu::testing::self_exe(), "--app-port=1234", "two words"};
    o.env.emplace_back("YONU_TEST_CHILD", "sleep");
    o.stdin_mode = StreamMode::Pipe;
    ASSERT_TRUE(child.start(o));
    ASSERT_TRUE(yonu::testing::wait_until_started(child.pid()));
    auto r = read_command_line(static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(r.status, CommandLineStatus::Ok);
    EXPECT_EQ(r.args, o.argv);
    EXPECT_EQ(r.command_line, o.argv[0] + " --app-port=1234 \"two words\"");
    EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(child.pid())));

    // Ended but not yet collected: a zombie has an empty command line and is not alive.
    child.close_stdin();
    for (int i = 0; i < 500 && process_state_is_running(child.pid()); ++i) std::this_thread::sleep_for(10ms);
    auto zombie = read_command_line(static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(zombie.status, CommandLineStatus::Empty);
    EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(child.pid())));
    child.wait();

    EXPECT_EQ(read_command_line(0).status, CommandLineStatus::NoSuchProcess);
    EXPECT_EQ(read_command_line(0x7FFFFFF0u).status, CommandLineStatus::NoSuchProcess);
    EXPECT_FALSE(process_alive(0x7FFFFFF0u));
    EXPECT_EQ(process_image_path(0x7FFFFFF0u), "");
}

TEST(Process, WindowsProgramUnderWineIsListedByItsOwnName) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yonu-wine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string loader = tmpl + "/wine64-preloader";
    std::filesystem::copy_file(yonu::testing::self_exe(), loader);
    ChildProcess child;
    SpawnOptions o;
    o.program = loader;
    o.argv = {"C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe", "-GameBaseDir=C:\\Riot Games"};
    o.env.emplace_back("YONU_TEST_CHILD", "sleep");
    o.stdin_mode = StreamMode::Pipe;
    ASSERT_TRUE(child.start(o));
    ASSERT_TRUE(yonu::testing::wait_until_started(child.pid()));
    auto list = list_processes();
    ASSERT_TRUE(list.has_value());
    std::string name;
    for (auto const& e : *list)
        if (e.pid == static_cast<std::uint32_t>(child.pid())) name = e.exe_name;
    EXPECT_EQ(name, "League of Legends.exe");
    child.kill();
    child.wait();
    std::filesystem::remove_all(tmpl);
}

// Closing the game must hit the game alone: another program of ours, a wrong
// name and a pid whose process is gone are all left alone.
TEST(Process, TerminateOwnProcessSignalsOnlyTheNamedLiveProcess) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "yonu-term-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    std::string const loader = tmpl + "/wine64-preloader";
    std::string const other_exe = tmpl + "/yonu-bystander";
    std::filesystem::copy_file(yonu::testing::self_exe(), loader);
    std::filesystem::copy_file(yonu::testing::self_exe(), other_exe);
    auto spawn = [](ChildProcess& child, std::string const& program, std::string const& argv0) {
        SpawnOptions o;
        o.program = program;
        o.argv = {argv0, "spectator", "127.0.0.1:8080", "k", "1", "BR1"};
        o.env.emplace_back("YONU_TEST_CHILD", "sleep");
        o.stdin_mode = StreamMode::Pipe;
        return child.start(o) && yonu::testing::wait_until_started(child.pid());
    };
    ChildProcess game;
    ChildProcess other;
    ASSERT_TRUE(spawn(game, loader, "C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe"));
    ASSERT_TRUE(spawn(other, other_exe, other_exe));
    auto const game_pid = static_cast<std::uint32_t>(game.pid());
    auto const other_pid = static_cast<std::uint32_t>(other.pid());

    EXPECT_FALSE(terminate_own_process(other_pid, "League of Legends.exe"));
    EXPECT_FALSE(terminate_own_process(game_pid, ""));
    EXPECT_FALSE(terminate_own_process(0, "League of Legends.exe"));
    EXPECT_FALSE(terminate_own_process(0x7FFFFFF0u, "League of Legends.exe"));
    EXPECT_TRUE(terminate_own_process(game_pid, "league of legends.EXE"));
    ASSERT_TRUE(game.wait_for(10s).has_value());
    EXPECT_TRUE(game.killed_by_signal());
    // Reaped: the pid names no process of ours any more.
    EXPECT_FALSE(terminate_own_process(game_pid, "League of Legends.exe"));
    EXPECT_TRUE(other.running());

    other.kill();
    other.wait();
    std::filesystem::remove_all(tmpl);
}

TEST(Process, TheParentOfARunningProcessAndNoneForOneGone) {
    EXPECT_EQ(process_parent_id(current_pid()), static_cast<std::uint32_t>(::getppid()));
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "exit 0"};
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    std::uint32_t const gone = static_cast<std::uint32_t>(child.pid());
    child.wait();
    EXPECT_FALSE(process_parent_id(gone)) << "a reaped process has no parent to name";
    EXPECT_FALSE(process_parent_id(0));
}

// A detached program (not our child: its parent, the middle process, is
// gone) is watched to its end: how it ended when that comes within the
// limit, nothing while it runs on.
TEST(Process, WaitsForTheEndOfAProgramThatIsNotOurChild) {
    yonu::testing::AdoptedOrphans const adopted;  // so that how each ended can be read
    struct Case {
        char const* script;
        std::optional<int> exit_code;
        std::optional<int> signal;
    };
    for (Case c : {Case{"exit 7", 7, std::nullopt}, Case{"kill -TERM $$", std::nullopt, SIGTERM}}) {
        SpawnOptions o;
        o.argv = {"/bin/sh", "-c", c.script};
        pid_t const pid = spawn_detached(o);
        ASSERT_GT(pid, 0);
        auto const end = wait_for_process_end(static_cast<std::uint32_t>(pid), 20s);
        ASSERT_TRUE(end) << c.script;
        EXPECT_EQ(end->exit_code, c.exit_code) << c.script;
        EXPECT_EQ(end->signal, c.signal) << c.script;
    }
    SpawnOptions o;
    o.argv = {"/bin/sleep", "60"};
    pid_t const pid = spawn_detached(o);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(wait_for_process_end(static_cast<std::uint32_t>(pid), 300ms));
    ::kill(pid, SIGKILL);
    auto const end = wait_for_process_end(static_cast<std::uint32_t>(pid), 20s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->signal, SIGKILL);
    EXPECT_TRUE(wait_for_process_end(0, 1s));
}

}  // namespace
}  // namespace yonu::platform
