// Any account may bind the game's loopback port 2999 before the game does:
// the live game poller takes no event from a listener that is not held by
// one of the user's own processes. Each case runs in a network namespace of
// its own, where port 2999 is free whatever else the machine runs, and ends
// with the user's own game on the same port, whose events are taken (so the
// poller did reach the port and the refusal is the listener's owner's doing).
// As root, the listener is another account's (yonu-tester); as an ordinary
// account, which cannot act as another, it is held by a process outside the
// poller's PID namespace, which the poller cannot see as one of its own.
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/league/live_game.h"
#include "desktop/util/debug_log.h"
#include "game/fake_game.h"
#include "harness/peer_server.h"
#include "platform/child_process.h"
#include "platform/tcp_listener.h"
#include "util/own_namespaces.h"

namespace yonu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kGamePort = 2999;
constexpr char kNotOwn[] = "API do jogo em https://127.0.0.1:2999 não é deste usuário: ignorada";

nlohmann::json fixture() {
    std::ifstream in(std::string(YONU_SOURCE_DIR) + "/tests/league/fixtures/live_game.json");
    return nlohmann::json::parse(in);
}

std::string read_text(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A new network namespace has its loopback interface down.
bool loopback_up() {
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

// The poller on the game's own port (no override), logging into `log`.
class Poller {
public:
    explicit Poller(std::string log) : log_(std::move(log)) {
        ::unsetenv("YONU_LIVE_CLIENT_ORIGIN");
        std::remove(log_.c_str());
        set_debug_log_path_for_tests(log_);
        svc_.start(0, nullptr);
    }
    ~Poller() {
        svc_.stop();
        set_debug_log_path_for_tests("");
    }
    Poller(Poller const&) = delete;
    Poller& operator=(Poller const&) = delete;

    bool said(std::string const& text) const { return read_text(log_).find(text) != std::string::npos; }
    bool took_events() const { return !svc_.get_events().empty(); }
    // Waits until the poller refused the listener or took an event.
    bool settled(std::chrono::seconds bound) const {
        auto const deadline = std::chrono::steady_clock::now() + bound;
        while (!said(kNotOwn) && !took_events()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string log_text() const { return read_text(log_); }
    LiveGameService& service() { return svc_; }

private:
    std::string log_;
    LiveGameService svc_{LiveGameTiming{1ms}};
};

// The poller meets the listener on 2999 and refuses it for some hundred
// cycles: no event, not connected.
void expect_nothing_taken(std::string const& log) {
    Poller poller(log);
    ASSERT_TRUE(poller.settled(30s)) << poller.log_text();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(poller.took_events()) << "an event was taken from a listener not the user's";
    EXPECT_FALSE(poller.service().connected.load());
    EXPECT_TRUE(poller.said(kNotOwn)) << poller.log_text();
}

// The user's own game on 2999: its first event is taken.
void expect_own_game_taken(std::string const& log) {
    peers::FakeGame own(fixture());
    ASSERT_TRUE(own.start(kGamePort));
    Poller poller(log);
    ASSERT_TRUE(poller.settled(30s)) << poller.log_text();
    ASSERT_TRUE(poller.took_events()) << poller.log_text();
    EXPECT_EQ(poller.service().get_events()[0].eventName, "GameStart");
    EXPECT_TRUE(poller.service().connected.load());
}

std::string temp_file(std::string const& name) {
    return (fs::temp_directory_path() / ("yonu-foreign-2999-" + std::to_string(::getpid()) + "-" + name)).string();
}

// Root, in a network namespace of its own: yonu-tester's game on 2999.
TEST(LiveGameForeignListenerInside, DISABLED_AnotherAccountsGame) {
    ASSERT_TRUE(loopback_up());
    passwd const* pw = ::getpwnam("yonu-tester");
    ASSERT_NE(pw, nullptr) << "scripts/setup creates the account yonu-tester";
    uid_t const uid = pw->pw_uid;
    gid_t const gid = pw->pw_gid;
    // The certificate and key, made here, must be readable by that account.
    std::string const pki = temp_file("pki");
    fs::create_directories(pki);
    ::chmod(pki.c_str(), 0755);
    ::setenv("YONU_TEST_PKI_DIR", pki.c_str(), 1);
    for (auto const& f : {peers::test_pki().cert_file, peers::test_pki().key_file}) ::chmod(f.c_str(), 0644);

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(2);
        peers::FakeGame other(fixture());
        char const ok = other.start(kGamePort) ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ok = 0;
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, '1') << "yonu-tester's game could not listen on 2999";
    auto const listeners = platform::tcp_listeners(kGamePort);
    ASSERT_EQ(listeners.size(), 1u);
    EXPECT_EQ(listeners[0].uid, uid);

    std::string const log = temp_file("poller.log");
    expect_nothing_taken(log);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    expect_own_game_taken(log);
    std::remove(log.c_str());
    fs::remove_all(pki);
}

// An ordinary account, in user and network namespaces of its own: its own
// game on 2999, the poller in a PID namespace below, where the game's
// process is none of its own.
TEST(LiveGameForeignListenerInside, DISABLED_ListenerHeldOutside) {
    ASSERT_TRUE(loopback_up());
    {
        peers::FakeGame outside(fixture());
        ASSERT_TRUE(outside.start(kGamePort));
        std::string const out = temp_file("below.txt");
        platform::ChildProcess below;
        platform::SpawnOptions o;
        o.argv = {"unshare", "--pid", "--fork", "--mount-proc", "--"};
        std::string const inner = "LiveGameForeignListenerInside.DISABLED_PollerBelow";
        auto const self = testing::this_test_program(inner);
        o.argv.insert(o.argv.end(), self.begin(), self.end());
        o.search_path = true;
        o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
        o.append_file = out;
        ASSERT_TRUE(below.start(o));
        auto const code = below.wait_for(120s);
        if (!code) below.kill();
        std::string const output = read_text(out);
        EXPECT_EQ(code, std::optional<int>(0)) << output;
        EXPECT_TRUE(testing::inner_test_passed(output, inner));
        std::remove(out.c_str());
    }
    std::string const log = temp_file("poller.log");
    expect_own_game_taken(log);
    std::remove(log.c_str());
}

TEST(LiveGameForeignListenerInside, DISABLED_PollerBelow) {
    ASSERT_EQ(platform::tcp_listeners(kGamePort).size(), 1u) << "the game outside listens in this network namespace";
    std::string const log = temp_file("poller-below.log");
    expect_nothing_taken(log);
    std::remove(log.c_str());
}

TEST(LiveGameForeignListener, AListenerNotTheUsersOnPort2999GivesNoEvent) {
    std::string const out = temp_file("inside.txt");
    std::remove(out.c_str());
    platform::ChildProcess inside;
    platform::SpawnOptions o;
    std::string inner;
    if (::geteuid() == 0) {
        o.argv = {"unshare", "--net", "--pid", "--fork", "--mount-proc", "--"};
        inner = "LiveGameForeignListenerInside.DISABLED_AnotherAccountsGame";
    } else {
        o.argv = {"unshare", "--user", "--map-root-user", "--net", "--pid", "--fork", "--mount-proc", "--"};
        inner = "LiveGameForeignListenerInside.DISABLED_ListenerHeldOutside";
    }
    auto const self = testing::this_test_program(inner);
    o.argv.insert(o.argv.end(), self.begin(), self.end());
    o.search_path = true;
    o.stdout_mode = o.stderr_mode = platform::StreamMode::AppendFile;
    o.append_file = out;
    ASSERT_TRUE(inside.start(o));
    auto const code = inside.wait_for(240s);
    if (!code) {
        inside.kill();
        inside.wait();
    }
    std::string const output = read_text(out);
    EXPECT_EQ(code, std::optional<int>(0)) << output;
    EXPECT_TRUE(testing::inner_test_passed(output, inner));
    std::remove(out.c_str());
}

}  // namespace
}  // namespace yonu
