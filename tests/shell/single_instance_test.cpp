#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <atomic>
#include <thread>

#include "desktop/shell/instance.h"
#include "platform/single_instance.h"
#include "shell_fixture.h"

namespace yonu {
namespace {

using testing::ShellTest;

class SingleInstanceTest : public ShellTest {};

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
    auto const name = platform::instance_socket_name(dir_.string(), uid);
    auto connect_peer = [&] {
        int const s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        auto const len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr const*>(&addr), len), 0);
        return s;
    };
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

TEST_F(SingleInstanceTest, OnlyTheTwoWordsAreHeardAndAHandoverOnlyFromAnElevatedInstanceItExpects) {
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
    // Not expecting a hand-over: even root's is refused.
    for (std::string word : {"quit", "activate now", "handover"}) EXPECT_EQ(knock(word), "") << word;
    EXPECT_EQ(requests.load(), 0);
    holder->expect_handover(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    // Expected: honoured only from an elevated (root) instance.
    EXPECT_EQ(knock("handover"), ::getuid() == 0 ? "closing" : "");
    EXPECT_EQ(requests.load(), ::getuid() == 0 ? 1 : 0);
}

TEST_F(SingleInstanceTest, TheSocketIsPerUserAndFolder) {
    EXPECT_NE(platform::instance_socket_name("/a", 1000), platform::instance_socket_name("/b", 1000));
    EXPECT_NE(platform::instance_socket_name("/a", 1000), platform::instance_socket_name("/a", 1001));
}

}  // namespace
}  // namespace yonu
