#include "platform/tcp_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"
#include "util/own_namespaces.h"

namespace yonu::platform {
namespace {

// A loopback listener on a free port; its port, or 0.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;
    int fd = -1;
    std::uint16_t port = 0;
};

std::string origin(std::uint16_t port) { return "https://127.0.0.1:" + std::to_string(port); }

TEST(TcpListener, OwnListenerIsFoundAndTrusted) {
    Listener l;
    ASSERT_NE(l.port, 0);
    auto const found = tcp_listeners(l.port);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].uid, ::geteuid());
    EXPECT_EQ(own_listener_process(l.port), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(loopback_origin_is_own(origin(l.port) + "/liveclientdata/eventdata"));
    EXPECT_TRUE(loopback_origin_is_own("https://example.com:2999"));  // not local: nothing to check
    std::uint16_t const port = l.port;
    ::close(l.fd);
    l.fd = -1;
    EXPECT_FALSE(own_listener_process(port));  // nothing listens
    EXPECT_FALSE(loopback_origin_is_own(origin(port)));
}

// Checked from a process that does not see the listener's holder: as root,
// a listener of another account (uid 65534); as an ordinary account, the
// check runs in PID namespaces of its own, where the listening process is
// none of its processes.
TEST(TcpListener, AnotherUsersListenerIsNotTrusted) {
    if (::geteuid() == 0) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t const child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            Listener l;
            std::uint16_t const port = l.port;
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(3);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        std::uint16_t port = 0;
        ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        ::close(ready[0]);
        ASSERT_NE(port, 0);
        auto const found = tcp_listeners(port);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].uid, 65534u);
        EXPECT_FALSE(own_listener_process(port));
        EXPECT_FALSE(loopback_origin_is_own(origin(port)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return;
    }
    Listener l;
    ASSERT_NE(l.port, 0);
    // A name of this run's own: a file another account left under a fixed
    // name could not be written here.
    std::string const out = ::testing::TempDir() + "/tcp-listener-ns-" + std::to_string(::getpid()) + ".txt";
    ::setenv("YONU_TEST_LISTENER_PORT", std::to_string(l.port).c_str(), 1);
    std::string const inner = "TcpListener.DISABLED_ListenerOutsideIsNotOwn";
    int const code = testing::run_in_own_namespaces(testing::this_test_program(inner), out, std::chrono::seconds(60));
    ::unsetenv("YONU_TEST_LISTENER_PORT");
    std::string output;
    if (platform::read_whole_file(out, output) != platform::ReadResult::Ok) output.clear();
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(testing::inner_test_passed(output, inner));
    if (!::testing::Test::HasFailure()) std::remove(out.c_str());
}

TEST(TcpListener, DISABLED_ListenerOutsideIsNotOwn) {
    char const* port_text = std::getenv("YONU_TEST_LISTENER_PORT");
    ASSERT_NE(port_text, nullptr);
    auto const port = static_cast<std::uint16_t>(std::atoi(port_text));
    ASSERT_EQ(tcp_listeners(port).size(), 1u) << "the listener is in this network namespace";
    EXPECT_FALSE(own_listener_process(port));
    EXPECT_FALSE(loopback_origin_is_own(origin(port)));
}

}  // namespace
}  // namespace yonu::platform
