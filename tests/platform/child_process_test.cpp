#include "platform/child_process.h"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "util/child_modes.h"

namespace yonu::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SpawnOptions self(std::string const& mode, std::vector<std::string> args = {}) {
    SpawnOptions o;
    o.argv.push_back(yonu::testing::self_exe());
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.env.emplace_back("YONU_TEST_CHILD", mode);
    return o;
}

std::string read_all_stdout(ChildProcess& child) {
    std::string out;
    for (int i = 0; i < 1000; ++i) {
        PipeRead r = child.read_stdout(out, 5s);
        if (r != PipeRead::Data) break;
    }
    return out;
}

TEST(ChildProcess, ArgumentsArriveIntactWithoutAShell) {
    std::vector<std::string> args = {"plain",       "with space", "quote\"inside", "$HOME", "semi;colon && echo x",
                                     "back\\slash", "*"};
    auto o = self("args", args);
    o.stdout_mode = StreamMode::Pipe;
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.start(o, &error)) << error;
    std::string expected;
    for (auto const& a : args) expected += a + "\n";
    EXPECT_EQ(read_all_stdout(child), expected);
    EXPECT_EQ(child.wait(), 0);
}

TEST(ChildProcess, PipesRoundTripLineByLine) {
    auto o = self("cat");
    o.stdin_mode = StreamMode::Pipe;
    o.stdout_mode = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    ASSERT_TRUE(child.write_stdin("{\"cmd\":\"ping\"}\n"));
    std::string line;
    ASSERT_EQ(child.read_stdout_line(line, 5s), PipeRead::Data);
    EXPECT_EQ(line, "{\"cmd\":\"ping\"}");
    // A line split across writes, and CR LF endings.
    ASSERT_TRUE(child.write_stdin("half"));
    ASSERT_TRUE(child.write_stdin(" and half\r\nlast-unterminated"));
    ASSERT_EQ(child.read_stdout_line(line, 5s), PipeRead::Data);
    EXPECT_EQ(line, "half and half");
    child.close_stdin();
    ASSERT_EQ(child.read_stdout_line(line, 5s), PipeRead::Data);
    EXPECT_EQ(line, "last-unterminated");
    EXPECT_EQ(child.read_stdout_line(line, 5s), PipeRead::Eof);
    EXPECT_EQ(child.wait_for(5s), std::optional<int>(0));
}

TEST(ChildProcess, TimeOutThenKill) {
    auto o = self("sleep");
    o.stdin_mode = StreamMode::Pipe;  // kept open: the child sleeps on
    o.stdout_mode = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    std::string out;
    EXPECT_EQ(child.read_stdout(out, 20ms), PipeRead::Timeout);
    EXPECT_EQ(child.wait_for(20ms), std::nullopt);
    EXPECT_TRUE(child.running());
    EXPECT_TRUE(child.kill());
    auto code = child.wait_for(5s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 128 + 9);
    EXPECT_TRUE(child.killed_by_signal());
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.kill());
}

TEST(ChildProcess, TerminateEndsChild) {
    auto o = self("sleep");
    o.stdin_mode = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    EXPECT_TRUE(child.terminate());
    EXPECT_EQ(child.wait_for(5s), std::optional<int>(128 + 15));
}

TEST(ChildProcess, ExitCodesAndStartFailures) {
    for (int code : {0, 3, 255}) {
        ChildProcess child;
        ASSERT_TRUE(child.start(self("exit:" + std::to_string(code))));
        EXPECT_EQ(child.wait(), code);
        EXPECT_EQ(child.exit_code(), std::optional<int>(code));
        EXPECT_FALSE(child.killed_by_signal());
    }
    ChildProcess missing;
    std::string error;
    SpawnOptions o;
    o.argv = {"/nonexistent/program"};
    errno = 0;
    EXPECT_FALSE(missing.start(o, &error));
    EXPECT_EQ(errno, ENOENT);  // callers log the system code
    EXPECT_EQ(missing.last_start_failure(), StartFailure::Spawn);
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
    EXPECT_FALSE(missing.started());
    ChildProcess empty;
    EXPECT_FALSE(empty.start(SpawnOptions{}));
    EXPECT_EQ(empty.last_start_failure(), StartFailure::Arguments);
    auto bad_dir = self("exit:0");
    bad_dir.working_dir = "/nonexistent/folder";
    ChildProcess in_bad_dir;
    EXPECT_FALSE(in_bad_dir.start(bad_dir));
}

TEST(ChildProcess, WorkingFolderEnvironmentAndStderrPipe) {
    auto dir = std::filesystem::temp_directory_path();
    auto o = self("pwd");
    o.working_dir = dir.string();
    o.stdout_mode = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    EXPECT_EQ(read_all_stdout(child), std::filesystem::canonical(dir).string() + "\n");
    child.wait();

    auto e = self("env:YONU_SOME_VALUE");
    e.env.emplace_back("YONU_SOME_VALUE", "a b=c");
    e.stdout_mode = StreamMode::Pipe;
    e.stderr_mode = StreamMode::Pipe;
    ChildProcess env_child;
    ASSERT_TRUE(env_child.start(e));
    EXPECT_EQ(read_all_stdout(env_child), "a b=c\n");
    std::string err;
    EXPECT_EQ(env_child.read_stderr(err, 5s), PipeRead::Eof);
    EXPECT_EQ(env_child.wait(), 0);
}

TEST(ChildProcess, WriteToEndedChildFailsWithoutSignal) {
    auto o = self("exit:0");
    o.stdin_mode = StreamMode::Pipe;
    ChildProcess child;
    ASSERT_TRUE(child.start(o));
    ASSERT_EQ(child.wait_for(5s), std::optional<int>(0));
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(child.write_stdin(big));  // EPIPE, and the test program lives on
}

// The parent's pid from /proc/PID/stat (after the command's closing parenthesis).
pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// A program opened for the user (a browser for a link, the game) lives on
// its own: its own session, and no descendant of this program.
TEST(ChildProcess, DetachedChildRunsInItsOwnSessionAndIsNoDescendant) {
    auto o = self("sleep");
    std::string error;
    pid_t pid = spawn_detached(o, &error);
    ASSERT_GT(pid, 0) << error;
    EXPECT_EQ(::getsid(pid), pid);
    for (pid_t p = pid; p > 1; p = parent_of(p)) EXPECT_NE(p, ::getpid()) << "an ancestor of " << pid;
    ::kill(pid, SIGKILL);

    SpawnOptions missing;
    missing.argv = {"/nonexistent/program"};
    errno = 0;
    EXPECT_EQ(spawn_detached(missing, &error), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(error.empty());
}

// Our children as /proc lists them (any state, zombies included).
std::vector<pid_t> children_of_ours() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto const& e : fs::directory_iterator("/proc", ec)) {
        std::string const name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t const pid = static_cast<pid_t>(std::stol(name));
        if (parent_of(pid) == ::getpid()) out.push_back(pid);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A middle process that never reports (stuck before it starts anything)
// costs the caller, often the UI thread, a bounded wait: a failure with a
// clear error, never a pid, and the middle process killed and reaped.
TEST(ChildProcess, DetachedStartThatWouldHangFailsInBoundedTimeAndLeavesNoChild) {
    std::vector<pid_t> const before = children_of_ours();
    hold_detached_starts_for_tests(true);
    std::string error;
    auto const start = std::chrono::steady_clock::now();
    errno = 0;
    pid_t const pid = spawn_detached(self("sleep"), &error);
    auto const waited = std::chrono::steady_clock::now() - start;
    hold_detached_starts_for_tests(false);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(error.find("did not report"), std::string::npos) << error;
    EXPECT_LT(waited, 60s);
    std::vector<pid_t> after;
    for (int i = 0; i < 500 && (after = children_of_ours()) != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(after, before);

    // An output file that is a FIFO nobody reads would block its opening:
    // the start fails at once instead.
    std::string const fifo = ::testing::TempDir() + "yonu_detached_fifo_" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    SpawnOptions to_fifo = self("sleep");
    to_fifo.stdout_mode = StreamMode::AppendFile;
    to_fifo.append_file = fifo;
    EXPECT_EQ(spawn_detached(to_fifo, &error), -1);
    EXPECT_EQ(errno, ENXIO);
    ::unlink(fifo.c_str());

    // Released, the next start goes through as usual.
    pid_t const next = spawn_detached(self("sleep"), &error);
    ASSERT_GT(next, 0) << error;
    ::kill(next, SIGKILL);
}

// Descriptors the caller left inheritable (a library's pipe, a file opened
// without close-on-exec) never reach the started program: it holds its
// three standard streams and nothing else.
TEST(ChildProcess, DetachedChildInheritsOnlyItsStandardStreams) {
    int leaky_pipe[2];
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    int const leaky_file = ::open("/proc/self/status", O_RDONLY);
    ASSERT_GE(leaky_file, 0);
    struct Case {
        char const* name;
        StreamMode out;
    } const cases[] = {{"streams on /dev/null", StreamMode::Null}, {"streams inherited", StreamMode::Inherit}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions o;
        o.argv = {"sleep", "30"};
        o.search_path = true;
        o.stdin_mode = StreamMode::Null;
        o.stdout_mode = c.out;
        o.stderr_mode = c.out;
        std::string error;
        pid_t const pid = spawn_detached(o, &error);
        ASSERT_GT(pid, 0) << error;
        // The program's own start (its loader, its libraries) opens files
        // for a moment; an inherited descriptor stays for good.
        std::vector<std::string> fds;
        for (int i = 0; i < 500; ++i) {
            fds.clear();
            std::error_code ec;
            for (auto const& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
                fds.push_back(e.path().filename().string());
            std::sort(fds.begin(), fds.end());
            if (fds == std::vector<std::string>{"0", "1", "2"}) break;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
        ::kill(pid, SIGKILL);
    }
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ::close(leaky_file);
}

// Running out of descriptors fails at the pipe of the stream that needed one,
// and callers tell which.
TEST(ChildProcess, APipeThatCannotBeMadeNamesItsStream) {
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> hold;
    auto o = self("exit:0");
    o.stdin_mode = StreamMode::Pipe;
    o.stdout_mode = StreamMode::Pipe;
    // Leave room for exactly one pipe: the stdin pipe is made, the stdout one is not.
    struct rlimit low = old;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) hold.push_back(fd);
    ::close(hold.back());
    hold.pop_back();
    ::close(hold.back());
    hold.pop_back();
    ChildProcess child;
    bool const started = child.start(o);
    StartFailure const failure = child.last_start_failure();
    for (int fd : hold) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_FALSE(started);
    EXPECT_EQ(failure, StartFailure::StdoutPipe);
}

}  // namespace
}  // namespace yonu::platform
