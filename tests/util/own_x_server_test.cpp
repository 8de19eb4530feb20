// A test's own X server goes with the test, however the test ends: a test
// killed by CTest's timeout before any client connected (Xvfb's -terminate
// waits for a last client that never came) must not leave a server behind.
#include "util/own_x_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace yonu {
namespace {

// Gone, or a zombie nobody has reaped yet: either way no server.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto const close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

TEST(OwnXServer, EndsWithAKilledTestThatNoClientEverReached) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t const test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        // The killed test: it starts its server, says which, and waits.
        ::close(fds[0]);
        platform::ChildProcess server;
        pid_t pid = testing::start_own_x_server(server, "640x480x24").empty() ? 0 : server.pid();
        if (::write(fds[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t server = 0;
    ASSERT_EQ(::read(fds[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
    ::close(fds[0]);
    ASSERT_GT(server, 0) << "Xvfb did not start";
    EXPECT_FALSE(process_ended(server));

    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!process_ended(server) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool const ended = process_ended(server);
    if (!ended) ::kill(server, SIGKILL);
    EXPECT_TRUE(ended) << "the server outlived the test that started it";
}

}  // namespace
}  // namespace yonu
