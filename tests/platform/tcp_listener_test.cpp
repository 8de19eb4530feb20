#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "util/foreign_listeners.h"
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

// A socket of this process listening at `address`:`port`, or -1.
int listen_at(std::string const& address, std::uint16_t port, bool v6only = false) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return -1;
    }
    int const fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int const flag = v6only ? 1 : 0;
    if (fd >= 0 && addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A port free on every address at the time of the call.
std::uint16_t free_port() {
    int const fd = listen_at("::", 0);  // IPv4 as well
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    bool const named = fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) ::close(fd);
    return named ? ntohs(a.sin6_port) : 0;
}

// Another account holds the port at some addresses, this process at others:
// the origin is believed exactly when the socket a connection to it reaches
// is this user's, whoever else listens on the port elsewhere.
TEST(TcpListener, TheListenerAConnectionReachesDecides) {
    struct Case {
        char const* what;
        std::vector<testing::ForeignBind> foreign;
        std::vector<testing::ForeignBind> own;
        char const* host;  // of the origin checked
        bool believed;
    };
    std::vector<Case> const cases = {
        {"another's at 127.0.0.2 and [::1] (V6ONLY), the user's at 127.0.0.1",
         {{"127.0.0.2"}, {"::1", true}},
         {{"127.0.0.1"}},
         "127.0.0.1",
         true},
        {"another's on [::] (V6ONLY), the user's at 127.0.0.1", {{"::", true}}, {{"127.0.0.1"}}, "127.0.0.1", true},
        {"the user's on 0.0.0.0, another's at [::1] (V6ONLY)", {{"::1", true}}, {{"0.0.0.0"}}, "127.0.0.1", true},
        {"another's on 0.0.0.0 only", {{"0.0.0.0"}}, {}, "127.0.0.1", false},
        {"another's on [::] taking IPv4 too", {{"::", false}}, {}, "127.0.0.1", false},
        {"another's at 127.0.0.1, the user's at 127.0.0.2", {{"127.0.0.1"}}, {{"127.0.0.2"}}, "127.0.0.1", false},
        {"localhost, another's at [::1] (V6ONLY), the user's at 127.0.0.1",
         {{"::1", true}},
         {{"127.0.0.1"}},
         "localhost",
         false},
        {"[::1], the user's there, another's at 127.0.0.1", {{"127.0.0.1"}}, {{"::1", true}}, "[::1]", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint16_t const port = free_port();
        ASSERT_NE(port, 0);
        std::vector<int> own;
        for (auto const& b : c.own) {
            own.push_back(listen_at(b.address, port, b.v6only));
            ASSERT_GE(own.back(), 0) << b.address;
        }
        testing::ForeignListeners foreign;
        std::string why;
        ASSERT_TRUE(foreign.start(port, c.foreign, why)) << why;
        std::size_t others = 0;
        for (auto const& l : tcp_listeners(port)) others += l.uid == foreign.who().uid ? 1 : 0;
        ASSERT_EQ(others, c.foreign.size()) << "the other account's sockets are listed as its own";
        std::string const origin = std::string("https://") + c.host + ":" + std::to_string(port);
        EXPECT_EQ(loopback_origin_is_own(origin), c.believed) << origin;
        foreign.stop();
        for (int fd : own) ::close(fd);
    }
}

}  // namespace
}  // namespace yonu::platform
