#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <atomic>
#include <optional>
#include <thread>

#include "desktop/shell/instance.h"
#include "platform/child_process.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/single_instance.h"
#include "shell_fixture.h"
#include "util/own_namespaces.h"
#include "util/scoped_env.h"

namespace yonu {
namespace {

using testing::ShellTest;

class SingleInstanceTest : public ShellTest {
protected:
    static int connect_to(std::string const& path, int flags = 0) {
        int const s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr const*>(&addr), sizeof addr), 0) << std::strerror(errno);
        return s;
    }
};

TEST_F(SingleInstanceTest, ASecondInstanceIsTurnedAwayAndItsKnockActivatesTheFirst) {
    auto const uid = static_cast<std::uint32_t>(::getuid());
    auto first = platform::SingleInstance::acquire(dir_.string(), uid);
    ASSERT_NE(first, nullptr);
    int activations = 0;
    first->on_request = [&](platform::InstanceRequest r) {
        if (r == platform::InstanceRequest::Activate) ++activations;
        return true;
    };
    std::string error;
    EXPECT_EQ(platform::SingleInstance::acquire(dir_.string(), uid, &error), nullptr);
    EXPECT_EQ(error, "held");

    std::string answer;
    std::thread knocker(
        [&] { answer = platform::knock_instance(dir_.string(), uid, "activate", std::chrono::seconds(5)); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (activations == 0 && std::chrono::steady_clock::now() < deadline) {
        first->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    knocker.join();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(answer, "ok");

    first.reset();  // the holder quits: the lock is free again
    EXPECT_NE(platform::SingleInstance::acquire(dir_.string(), uid), nullptr);
}

// The UI loop sleeps until one of its sources has work: the knock itself
// must wake it and be answered, with nobody polling the socket.
TEST_F(SingleInstanceTest, AKnockIsServedByTheUiLoopAlone) {
    ASSERT_EQ(acquire_single_instance(dir_.string()), InstanceCheck::Acquired);
    auto const uid = instance_user_id();
    std::atomic<bool> answered{false};
    std::string answer;
    std::thread knocker([&] {
        answer = platform::knock_instance(dir_.string(), uid, "activate", std::chrono::seconds(5));
        answered = true;
        g_main_context_wakeup(nullptr);
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answered && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    knocker.join();
    EXPECT_EQ(answer, "ok");
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    release_single_instance();
    // The watch went with the socket (a watch of a closed descriptor would
    // keep the loop spinning).
    EXPECT_FALSE(g_main_context_pending(nullptr));
    EXPECT_NE(platform::SingleInstance::acquire(dir_.string(), uid), nullptr);
}

// Silent peers on the socket hold nothing up: the knock behind them is
// answered in the same pass, a word sent in pieces is gathered over passes,
// and the silent ones are still waiting (never read with a wait).
TEST_F(SingleInstanceTest, SilentPeersDoNotHoldUpAKnock) {
    auto const uid = static_cast<std::uint32_t>(::getuid());
    auto holder = platform::SingleInstance::acquire(dir_.string(), uid);
    ASSERT_NE(holder, nullptr);
    int activations = 0;
    holder->on_request = [&](platform::InstanceRequest r) {
        if (r == platform::InstanceRequest::Activate) ++activations;
        return true;
    };
    auto connect_peer = [&] { return connect_to(platform::instance_socket_path(dir_.string())); };
    std::vector<int> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(connect_peer());
    int const slow = connect_peer();
    ASSERT_EQ(::send(slow, "acti", 4, MSG_NOSIGNAL), 4);
    int const knocker = connect_peer();
    ASSERT_EQ(::send(knocker, "activate\n", 9, MSG_NOSIGNAL), 9);

    EXPECT_EQ(holder->poll(), 1);  // one pass, whatever waits before it
    char answer[8] = {};
    EXPECT_EQ(::recv(knocker, answer, sizeof answer, MSG_DONTWAIT), 3);
    EXPECT_STREQ(answer, "ok\n");
    ASSERT_EQ(::send(slow, "vate\n", 5, MSG_NOSIGNAL), 5);
    EXPECT_EQ(holder->poll(), 1);
    EXPECT_EQ(activations, 2);
    for (int s : silent) {
        char c = 0;
        EXPECT_EQ(::recv(s, &c, 1, MSG_DONTWAIT), -1);  // still open: nobody waited on it
        EXPECT_EQ(errno, EAGAIN);
    }
    for (int s : silent) ::close(s);
    ::close(slow);
    ::close(knocker);
    holder->poll();
    holder.reset();
}

// The restarted instance has dropped to the user before it knocks: holder and
// knocker are one ordinary account. As root, the check runs again in a copy
// of this program started as the test account.
TEST_F(SingleInstanceTest, OnlyTheTwoWordsAreHeardAndAHandoverOnlyWhileExpected) {
    if (::geteuid() == 0) {
        passwd const* pw = ::getpwnam("yonu-tester");
        ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
        ::testing::TestInfo const* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string const inner = std::string(info->test_suite_name()) + "." + info->name();
        platform::SpawnOptions o;
        o.argv = {"setpriv",
                  "--reuid=" + std::to_string(pw->pw_uid),
                  "--regid=" + std::to_string(pw->pw_gid),
                  "--clear-groups",
                  platform::executable_path(),
                  "--gtest_filter=" + inner};
        o.search_path = true;
        o.env = {{"HOME", pw->pw_dir}};
        std::string const out = (dir_ / "as-the-account.txt").string();
        o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
        o.append_file = out;
        platform::ChildProcess child;
        ASSERT_TRUE(child.start(o));
        auto const rc = child.wait_for(std::chrono::seconds(60));
        if (!rc) child.kill();
        std::string output;
        if (platform::read_whole_file(out, output) != platform::ReadResult::Ok) output.clear();
        EXPECT_EQ(rc, std::optional<int>(0)) << "the check as " << pw->pw_name << " failed\n" << output;
        EXPECT_TRUE(testing::inner_test_passed(output, inner));
        return;
    }
    auto const uid = static_cast<std::uint32_t>(::getuid());
    auto holder = platform::SingleInstance::acquire(dir_.string(), uid);
    ASSERT_NE(holder, nullptr);
    std::atomic<int> requests{0};
    holder->on_request = [&](platform::InstanceRequest) {
        ++requests;
        return true;
    };
    auto knock = [&](std::string const& word) {
        std::string answer;
        std::thread knocker(
            [&] { answer = platform::knock_instance(dir_.string(), uid, word, std::chrono::milliseconds(500)); });
        auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < until) {
            holder->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        knocker.join();
        return answer;
    };
    // Not expecting a hand-over: refused.
    for (std::string word : {"quit", "activate now", "handover"}) EXPECT_EQ(knock(word), "") << word;
    EXPECT_EQ(requests.load(), 0);
    holder->expect_handover(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    // Expected: the user's own restarted instance takes over.
    EXPECT_EQ(knock("handover"), "closing");
    EXPECT_EQ(requests.load(), 1);
    // Once the window has passed, refused again.
    holder->expect_handover({});
    EXPECT_EQ(knock("handover"), "");
    EXPECT_EQ(requests.load(), 1);
}

// The instance started by "restart as administrator" waits for the one that
// started it as long as that one's shutdown may take (a recording's finish,
// the engine's stop): the lock is taken once it is free. When that process
// is gone and another holds the lock, the new one steps back at once; when
// that process still holds it after the whole wait, it says so.
TEST_F(SingleInstanceTest, TheElevatedInstanceWaitsForTheWholeShutdownOfTheOneThatStartedIt) {
    using namespace std::chrono_literals;
    auto const uid = instance_user_id();
    testing::ScopedEnv const pkexec_uid("PKEXEC_UID", std::to_string(::getuid()));
    struct Case {
        char const* name;
        std::chrono::milliseconds hold;                 // how long the old instance keeps the lock after "closing"
        bool old_alive;                                 // whether the process that started the new one still runs
        std::optional<std::chrono::milliseconds> wait;  // the new one's wait; none: the program's
        InstanceCheck expected;
    } const cases[] = {
        {"a shutdown longer than ten seconds", 12s, true, std::nullopt, InstanceCheck::Acquired},
        {"the starter is gone, another holds the lock", 60s, false, std::nullopt, InstanceCheck::AnotherRuns},
        {"the starter never lets go", 60s, true, 2s, InstanceCheck::HandoverFailed},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t starter = ::getpid();
        if (!c.old_alive) {
            platform::ChildProcess gone;
            platform::SpawnOptions o;
            o.argv = {"true"};
            o.search_path = true;
            ASSERT_TRUE(gone.start(o));
            gone.wait();
            starter = gone.pid();
        }
        testing::ScopedEnv const from("YONU_ELEVATED_FROM", std::to_string(starter));
        auto holder = platform::SingleInstance::acquire(dir_.string(), uid);
        ASSERT_NE(holder, nullptr);
        std::atomic<bool> closing{false};
        holder->on_request = [&](platform::InstanceRequest r) {
            if (r == platform::InstanceRequest::Handover) closing = true;
            return true;
        };
        holder->expect_handover(std::chrono::steady_clock::now() + 5min);
        auto const began = std::chrono::steady_clock::now();
        std::atomic<bool> done{false};
        InstanceCheck got = InstanceCheck::Failed;
        std::thread elevated([&] {
            got = c.wait ? acquire_single_instance(dir_.string(), *c.wait) : acquire_single_instance(dir_.string());
            done = true;
        });
        // The old instance answers, closes for `hold`, then frees the lock.
        std::optional<std::chrono::steady_clock::time_point> closed_at;
        while (!done && std::chrono::steady_clock::now() - began < 90s) {
            if (holder) holder->poll();
            if (closing && !closed_at) closed_at = std::chrono::steady_clock::now();
            if (closed_at && holder && std::chrono::steady_clock::now() - *closed_at > c.hold) holder.reset();
            std::this_thread::sleep_for(10ms);
        }
        elevated.join();
        EXPECT_TRUE(closing);
        EXPECT_EQ(got, c.expected);
        if (c.expected == InstanceCheck::AnotherRuns) EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
        if (c.expected == InstanceCheck::HandoverFailed)
            EXPECT_TRUE(logged("[Yonu] restart_as_admin: a instância anterior não encerrou a tempo"));
        release_single_instance();
        holder.reset();
    }
}

// Knocks queued faster than the holder serves them: one pass takes a few,
// so that a flood of connections cannot hold the UI thread; the socket stays
// readable and the next pass takes the rest.
TEST_F(SingleInstanceTest, APassTakesAFewNewPeersAndTheRestWaitForTheNext) {
    auto const uid = static_cast<std::uint32_t>(::getuid());
    auto holder = platform::SingleInstance::acquire(dir_.string(), uid);
    ASSERT_NE(holder, nullptr);
    holder->on_request = [](platform::InstanceRequest) { return true; };
    std::vector<int> knockers;
    for (int i = 0; i < 9; ++i) {  // as many as the backlog holds
        knockers.push_back(connect_to(platform::instance_socket_path(dir_.string()), SOCK_NONBLOCK));
        ASSERT_EQ(::send(knockers.back(), "activate\n", 9, MSG_NOSIGNAL), 9);
    }
    EXPECT_EQ(holder->poll(), 8);
    pollfd p{holder->socket_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);  // the one left wakes the loop again
    EXPECT_EQ(holder->poll(), 1);
    for (int s : knockers) ::close(s);
}

// Another local user gets in the way: it tries to put its own socket where
// the holder's goes, before the holder starts, and to listen under the name
// this program once used. The holder still gets its socket at once, the
// user's second start reaches the holder, and the other user hears nothing.
TEST_F(SingleInstanceTest, AnotherUserCannotTakeTheSocketOrHearAKnock) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user id needs root (setresuid)";
    auto const uid = static_cast<std::uint32_t>(::getuid());
    std::string const path = platform::instance_socket_path(dir_.string());
    // The abstract name earlier versions listened on.
    std::string const old_name =
        "yonu-instance-" + std::to_string(uid) + "-" + platform::sha256_hex(dir_.string()).substr(0, 16);
    sockaddr_un file_addr{}, abstract_addr{};
    file_addr.sun_family = abstract_addr.sun_family = AF_UNIX;
    std::memcpy(file_addr.sun_path, path.data(), path.size());
    std::memcpy(abstract_addr.sun_path + 1, old_name.data(), old_name.size());
    auto const abstract_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + old_name.size());

    int ready[2], heard[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
    pid_t const squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only system calls from here: the test process has other threads.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        int listeners[2];
        socklen_t const lens[2] = {sizeof file_addr, abstract_len};
        sockaddr_un const* addrs[2] = {&file_addr, &abstract_addr};
        char took = '0';
        for (int i = 0; i < 2; ++i) {
            listeners[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::bind(listeners[i], reinterpret_cast<sockaddr const*>(addrs[i]), lens[i]) == 0 &&
                ::listen(listeners[i], 8) == 0)
                ++took;
        }
        (void)!::write(ready[1], &took, 1);
        pollfd fds[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
        while (::poll(fds, 2, 10000) > 0) {
            for (auto& f : fds) {
                if (!(f.revents & POLLIN)) continue;
                int const c = ::accept(f.fd, nullptr, nullptr);
                if (c < 0) continue;
                (void)!::write(heard[1], "K", 1);
                (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
                ::close(c);
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(heard[1]);
    char took = 0;
    ASSERT_EQ(::read(ready[0], &took, 1), 1);
    EXPECT_EQ(took, '1');  // the abstract name only: the folder is not theirs

    auto const before = std::chrono::steady_clock::now();
    auto holder = platform::SingleInstance::acquire(dir_.string(), uid);
    ASSERT_NE(holder, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    EXPECT_GE(holder->socket_fd(), 0);
    int activations = 0;
    holder->on_request = [&](platform::InstanceRequest r) {
        if (r == platform::InstanceRequest::Activate) ++activations;
        return true;
    };
    std::string answer;
    std::atomic<bool> done{false};
    std::thread knocker([&] {
        answer = platform::knock_instance(dir_.string(), uid, "activate", std::chrono::seconds(5));
        done = true;
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        holder->poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    knocker.join();
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(activations, 1);

    ::kill(squatter, SIGTERM);
    int status = 0;
    ::waitpid(squatter, &status, 0);
    char c = 0;
    EXPECT_EQ(::read(heard[0], &c, 1), 0) << "the other user heard a knock";
    ::close(ready[0]);
    ::close(heard[0]);
}

}  // namespace
}  // namespace yonu
