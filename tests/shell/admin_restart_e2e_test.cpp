// "Reiniciar como administrador" with the real program, as the test account
// yonu-tester uses it: `yonu` runs as that account with a stand-in panel
// host on a session bus of the account's own. The panel's click on the icon
// opens the tray panel, whose page (the web application's, served here)
// answers its opening with the panel's "admin" action, as its button does.
// pkexec is a stand-in of the test's, set-user-id root and first in the
// account's PATH, that runs the command as root with PKEXEC_UID as pkexec
// does once the password was typed (or refuses, as a dismissed dialog).
//
// Needs root: only root can install the set-user-id stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/harness/peer_server.h"
#include "peers/sni_host/fake_sni_host.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/process.h"
#include "util/tool_output.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kStarted[] = "[Yonu] All services started. Entering message loop...";

std::string slurp(fs::path const& p) {
    std::string out;
    if (platform::read_whole_file(p.string(), out) != platform::ReadResult::Ok) out.clear();
    return out;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

bool alive(pid_t pid) { return pid > 0 && platform::process_alive(static_cast<std::uint32_t>(pid)); }

// A line of /proc/PID/status without its key ("" when there is none).
std::string status_of(pid_t pid, std::string const& key) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) {
            auto const first = line.find_first_not_of(" \t", key.size());
            return first == std::string::npos ? std::string() : line.substr(first);
        }
    return {};
}

// The children of `parent` that run this build's `yonu` without having
// started another program: the process reader is the one such child.
std::vector<pid_t> yonu_forks_of(pid_t parent) {
    std::vector<pid_t> out;
    std::string const yonu = fs::canonical(std::string(YONU_BIN_DIR) + "/yonu").string();
    for (auto const& e : fs::directory_iterator("/proc")) {
        std::string const name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t const pid = static_cast<pid_t>(std::atol(name.c_str()));
        if (status_of(pid, "PPid:") != std::to_string(parent)) continue;
        std::error_code ec;
        if (fs::read_symlink(e.path() / "exe", ec).string() == yonu) out.push_back(pid);
    }
    return out;
}

std::string run(std::vector<std::string> argv) { return yonu::test::tool_output(std::move(argv)); }

std::set<std::string> host_windows(bool visible_only) {
    std::vector<std::string> argv{"xdotool", "search"};
    if (visible_only) argv.emplace_back("--onlyvisible");
    argv.insert(argv.end(), {"--class", "^Yonu$"});
    std::set<std::string> out;
    std::istringstream in(run(argv));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.insert(line);
    return out;
}

class AdminRestartE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
        ASSERT_EQ(::geteuid(), 0u) << "the stand-in pkexec is installed set-user-id root, which needs root";
        passwd const* pw = ::getpwnam("yonu-tester");
        ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
        fs::remove_all(home_ / ".local");
        fs::remove_all(home_ / ".cache");

        root_ = fs::temp_directory_path() / ("yonu-admin-restart-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ASSERT_NO_FATAL_FAILURE(start_sweeper());
        fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        // pkexec's stand-in runs anything as root: only root and the test
        // account reach its folder.
        bin_ = root_ / "bin";
        fs::create_directories(bin_);
        ASSERT_EQ(::chown(bin_.c_str(), 0, gid_), 0);
        ASSERT_EQ(::chmod(bin_.c_str(), 0750), 0);
        fs::copy_file(YONU_FAKE_PKEXEC, bin_ / "pkexec");
        ASSERT_EQ(::chown((bin_ / "pkexec").c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod((bin_ / "pkexec").c_str(), 04755), 0);
        runtime_ = root_ / "runtime";
        fs::create_directories(runtime_);
        ASSERT_EQ(::chown(runtime_.c_str(), uid_, gid_), 0);
        ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);

        // The web application: its pages, and the tray panel's page, which
        // says when it is ready and answers its opening with "admin".
        peers::Reply page = peers::Reply::text("<!doctype html><html><body>Yonu</body></html>");
        page.content_type = "text/html; charset=utf-8";
        web_.set_fallback(page);
        peers::Reply panel = peers::Reply::text(R"(<!doctype html><html><body>Painel<script>
            window.addEventListener("yonu:painelAberto", () => {
                fetch("/panel-opened");
                yonu.sendMessage("painelAcao", JSON.stringify({acao: "admin"}));
            });
            fetch("/panel-ready");
        </script></body></html>)");
        panel.content_type = "text/html; charset=utf-8";
        web_.on("GET", "/toast/painel", panel);
        web_.on("GET", "/panel-ready", peers::Reply::text("ok"));
        web_.on("GET", "/panel-opened", peers::Reply::text("ok"));
        ASSERT_TRUE(web_.start());

        as_tester_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                      "--init-groups"};
        bus_.emplace(as_tester_);
        ASSERT_FALSE(bus_->address().empty()) << "dbus-daemon did not start as yonu-tester";
        host_.emplace(bus_->address(), true, std::function<void()>(), as_tester_);
        ASSERT_TRUE(host_->ready());
        log_ = home_ / ".local" / "state" / "yonu" / "yonu-debug.log";
    }

    void TearDown() override {
        host_.reset();
        for (pid_t pid : started_)
            if (alive(pid)) ::kill(pid, SIGKILL);
        for (pid_t pid : started_) eventually([&] { return !alive(pid); }, 10s);
        bus_.reset();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
        if (sweeper_ > 0) {
            // The next test of this program makes the folder again under the
            // same name: this sweeper is done first.
            ::close(sweeper_pipe_);
            ::waitpid(sweeper_, nullptr, 0);
        }
        if (!home_.empty()) {
            fs::remove_all(home_ / ".local", ec);
            fs::remove_all(home_ / ".cache", ec);
        }
    }

    // The stand-in must not outlive this process, however it ends (CTest's
    // timeout kills it, a sanitizer aborts it, a job is cancelled): a shell
    // of a session of its own, which CTest's kill does not reach, removes
    // the folder once the pipe only this process writes to reaches its end,
    // that is once this process is gone.
    void start_sweeper() {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::string const folder = root_.string();
        pid_t const pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setsid();
            int const null = ::open("/dev/null", O_RDWR);
            if (::dup2(fds[0], 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
            ::execl("/bin/sh", "sh", "-c", "cat >/dev/null; rm -rf -- \"$0\"", folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[0]);
        sweeper_ = pid;
        sweeper_pipe_ = fds[1];
    }

    // `yonu` as the test account, from its desktop session: its home, the
    // display, the session bus, and pkexec's stand-in first in PATH.
    platform::SpawnOptions yonu_as_tester() const {
        char const* display = std::getenv("DISPLAY");
        platform::SpawnOptions o;
        o.argv = as_tester_;
        o.argv.insert(o.argv.end(),
                      {"/usr/bin/env", "-i", "HOME=" + home_.string(), "PATH=" + bin_.string() + ":/usr/bin:/bin",
                       "DISPLAY=" + std::string(display ? display : ""), "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                       "XDG_RUNTIME_DIR=" + runtime_.string(), "YONU_WEB_ORIGIN=" + web_.url(""),
                       "YONU_STORAGE_ORIGIN=http://127.0.0.1:1", "ASAN_OPTIONS=detect_leaks=0",
                       std::string(YONU_BIN_DIR) + "/yonu"});
        o.working_dir = root_.string();
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = platform::StreamMode::Null;
        o.stderr_mode = platform::StreamMode::Null;
        return o;
    }

    bool logged(pid_t pid, std::string const& text) const {
        return slurp(log_).find("[PID " + std::to_string(pid) + "] " + text) != std::string::npos;
    }
    std::set<pid_t> pids_that_logged(std::string const& text) const {
        std::set<pid_t> out;
        std::istringstream in(slurp(log_));
        for (std::string line; std::getline(in, line);) {
            if (line.find(text) == std::string::npos) continue;
            auto const at = line.find("[PID ");
            if (at != std::string::npos) out.insert(static_cast<pid_t>(std::atol(line.c_str() + at + 5)));
        }
        return out;
    }
    // The panel's click on the tray icon, once the panel may open again.
    bool click_icon() {
        std::this_thread::sleep_for(1s);
        return host_->act("activate");
    }

    uid_t uid_ = 0;
    gid_t gid_ = 0;
    fs::path home_, root_, bin_, runtime_, log_;
    std::vector<std::string> as_tester_;
    peers::PeerServer web_;
    std::optional<testing::PrivateBus> bus_;
    std::optional<testing::FakeSniHost> host_;
    std::vector<pid_t> started_;
    pid_t sweeper_ = -1;
    int sweeper_pipe_ = -1;
};

// The stand-in serves this build's `yonu` restarting itself and nothing else:
// the test account calling it by hand gets nothing run, as root or at all.
TEST_F(AdminRestartE2E, TheStandInRunsNothingForAnyoneButThisBuildsYonu) {
    std::string const yonu = std::string(YONU_BIN_DIR) + "/yonu";
    std::string const out = (root_ / "by-hand.txt").string();
    std::vector<std::vector<std::string>> const requests{
        {"id", "-u"},
        {"env", "id", "-u"},
        {"env", yonu},
        {"env", "LD_PRELOAD=/nonexistent.so", yonu},
    };
    for (auto const& request : requests) {
        SCOPED_TRACE(request.back());
        fs::remove(out);
        platform::SpawnOptions o;
        o.argv = as_tester_;
        o.argv.push_back((bin_ / "pkexec").string());
        o.argv.insert(o.argv.end(), request.begin(), request.end());
        o.stdin_mode = platform::StreamMode::Null;
        o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
        o.append_file = out;
        platform::ChildProcess p;
        ASSERT_TRUE(p.start(o));
        started_.push_back(p.pid());
        auto const code = p.wait_for(60s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 127) << slurp(out);
        EXPECT_NE(slurp(out).find("pkexec stand-in: "), std::string::npos) << slurp(out);
    }
}

// Killed while its stand-in is installed, as CTest kills a test at its time
// limit: the set-user-id file goes all the same.
TEST_F(AdminRestartE2E, DISABLED_KilledWithItsStandInInstalled) {
    std::ofstream(root_ / "installed").put('\n');
    for (;;) ::pause();
}

TEST(AdminRestartStandIn, AKilledTestLeavesNoSetUserIdFileBehind) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in pkexec is installed set-user-id root, which needs root";
    char self[4096];
    ssize_t const n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    platform::ChildProcess inner;
    platform::SpawnOptions o;
    o.argv = {std::string(self, static_cast<std::size_t>(n)),
              "--gtest_filter=AdminRestartE2E.DISABLED_KilledWithItsStandInInstalled",
              "--gtest_also_run_disabled_tests"};
    o.new_session = true;
    o.stdin_mode = o.stdout_mode = o.stderr_mode = platform::StreamMode::Null;
    ASSERT_TRUE(inner.start(o));
    pid_t const pid = inner.pid();
    fs::path const folder = fs::temp_directory_path() / ("yonu-admin-restart-" + std::to_string(pid));
    fs::path const stand_in = folder / "bin" / "pkexec";
    bool const installed = eventually([&] { return fs::exists(folder / "installed") || !inner.running(); }, 240s) &&
                           fs::exists(folder / "installed");
    struct stat st {};
    bool const set_user_id = ::stat(stand_in.c_str(), &st) == 0 && (st.st_mode & S_ISUID) != 0 && st.st_uid == 0;
    // The whole session, as CTest ends a test and all it started.
    ::kill(-pid, SIGKILL);
    inner.wait();
    ASSERT_TRUE(installed) << "the inner test never had its stand-in installed";
    ASSERT_TRUE(set_user_id) << "the stand-in was not installed set-user-id root";
    EXPECT_TRUE(eventually([&] { return !fs::exists(stand_in); }, 30s)) << stand_in << " outlived its test";
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(AdminRestartE2E, TheElevatedInstanceTakesOverAndTheOldOneCloses) {
    platform::ChildProcess first;
    ASSERT_TRUE(first.start(yonu_as_tester()));
    pid_t const first_pid = first.pid();
    started_.push_back(first_pid);
    ASSERT_TRUE(eventually([&] { return logged(first_pid, kStarted); }, 120s)) << slurp(log_);
    ASSERT_EQ(status_of(first_pid, "Uid:"), std::to_string(uid_) + "\t" + std::to_string(uid_) + "\t" +
                                                std::to_string(uid_) + "\t" + std::to_string(uid_));
    ASSERT_TRUE(host_->next("registered", 60s)) << "the tray never registered with the panel";
    ASSERT_TRUE(eventually([&] { return web_.count("GET", "/panel-ready") > 0; }, 90s))
        << "the tray panel's page never loaded";
    std::set<std::string> old_windows;
    ASSERT_TRUE(eventually(
        [&] {
            old_windows = host_windows(true);
            return !old_windows.empty();
        },
        60s));
    // An ordinary start runs no process reader.
    EXPECT_TRUE(yonu_forks_of(first_pid).empty());

    // A dismissed password dialog: the program runs on, alone.
    std::ofstream(bin_ / "refuse").put('\n');
    ASSERT_TRUE(click_icon());
    EXPECT_TRUE(
        eventually([&] { return logged(first_pid, "[Yonu] restart_as_admin: usuário recusou o UAC ou falhou"); }, 60s))
        << slurp(log_);
    EXPECT_TRUE(eventually([&] { return web_.count("GET", "/panel-opened") == 1; }, 10s));
    EXPECT_TRUE(first.running());
    EXPECT_EQ(pids_that_logged(kStarted), std::set<pid_t>{first_pid});

    // The password typed: the elevated instance takes over and this one closes.
    fs::remove(bin_ / "refuse");
    ASSERT_TRUE(click_icon());
    EXPECT_TRUE(eventually([&] { return web_.count("GET", "/panel-opened") == 2; }, 30s));
    auto const code = first.wait_for(120s);
    // The stand-in, which runs anything as root, is used: it goes at once.
    fs::remove(bin_ / "pkexec");
    ASSERT_TRUE(code.has_value()) << "the old instance did not close\n" << slurp(log_);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(logged(first_pid, "[Yonu] Encerrado."));
    std::set<pid_t> others;
    ASSERT_TRUE(eventually(
        [&] {
            others = pids_that_logged(kStarted);
            others.erase(first_pid);
            return !others.empty();
        },
        120s))
        << "no elevated instance came up\n"
        << slurp(log_);
    ASSERT_EQ(others.size(), 1u);
    pid_t const elevated = *others.begin();
    started_.push_back(elevated);
    ASSERT_TRUE(alive(elevated));
    // Started through pkexec for the acting user, by this instance; by now
    // that user, without any capability.
    std::string const environ = slurp("/proc/" + std::to_string(elevated) + "/environ");
    EXPECT_NE(environ.find(std::string("PKEXEC_UID=") + std::to_string(uid_) + '\0'), std::string::npos);
    EXPECT_NE(environ.find("YONU_ELEVATED_FROM=" + std::to_string(first_pid) + '\0'), std::string::npos);
    std::string const id = std::to_string(uid_);
    EXPECT_EQ(status_of(elevated, "Uid:"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(status_of(elevated, "CapEff:"), "0000000000000000");
    // Its reader holds the two process-reading capabilities only.
    std::vector<pid_t> const readers = yonu_forks_of(elevated);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(status_of(readers[0], "Uid:"), id + "\t" + id + "\t" + id + "\t" + id);
    EXPECT_EQ(status_of(readers[0], "CapEff:"), "0000000000080004");

    // The old window is gone; the new instance shows its own.
    std::set<std::string> new_windows;
    ASSERT_TRUE(eventually(
        [&] {
            new_windows = host_windows(true);
            return !new_windows.empty();
        },
        60s));
    std::set<std::string> const all_windows = host_windows(false);
    for (auto const& w : old_windows)
        EXPECT_EQ(all_windows.count(w), 0u) << "the old window " << w << " is still there";

    // The new instance answers: a later start raises its hidden window and leaves.
    for (auto const& w : new_windows) run({"xdotool", "windowunmap", "--sync", w});
    ASSERT_TRUE(host_windows(true).empty());
    platform::ChildProcess third;
    ASSERT_TRUE(third.start(yonu_as_tester()));
    started_.push_back(third.pid());
    auto const third_code = third.wait_for(60s);
    ASSERT_TRUE(third_code.has_value());
    EXPECT_EQ(*third_code, 0);
    EXPECT_TRUE(logged(third.pid(), "[Yonu] Another instance is already running. Exiting."));
    EXPECT_TRUE(eventually([&] { return host_windows(true) == new_windows; }, 10s)) << "the new window was not raised";

    // It quits as usual, and its reader with it.
    ASSERT_EQ(::kill(elevated, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !alive(elevated); }, 90s));
    EXPECT_TRUE(logged(elevated, "[Yonu] Encerrado."));
    EXPECT_TRUE(eventually([&] { return !alive(readers[0]); }, 10s));
}

}  // namespace
}  // namespace yonu
