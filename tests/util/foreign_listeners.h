#pragma once
// Listening sockets of another local account (another_user.h) on one port,
// at the addresses a test names, held by a process of that account until the
// object ends. They tell whether a connection reached them: each one is
// accepted, noted and closed at once, so a client that reached one fails
// fast instead of waiting on an answer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/another_user.h"

namespace yonu::testing {

struct ForeignBind {
    std::string address;  // an IPv4 or IPv6 literal
    bool v6only = false;  // IPV6_V6ONLY on an IPv6 socket
};

class ForeignListeners {
public:
    ForeignListeners() = default;
    ForeignListeners(ForeignListeners const&) = delete;
    ForeignListeners& operator=(ForeignListeners const&) = delete;
    ~ForeignListeners() { stop(); }

    // Binds and listens on every one of `binds` at `port` as the other
    // account; false with `why` set when any could not be had.
    bool start(std::uint16_t port, std::vector<ForeignBind> const& binds, std::string& why) {
        if (::pipe2(stop_, O_CLOEXEC) != 0 || ::pipe2(report_, O_CLOEXEC) != 0) {
            why = "pipe";
            return false;
        }
        // What the child needs, made before it forks: it makes system calls only.
        struct Target {
            sockaddr_storage addr{};
            socklen_t len = 0;
            int family = 0;
            bool v6only = false;
        };
        std::vector<Target> targets;
        for (auto const& b : binds) {
            Target t;
            t.v6only = b.v6only;
            auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
            if (::inet_pton(AF_INET, b.address.c_str(), &v4->sin_addr) == 1) {
                v4->sin_family = AF_INET;
                v4->sin_port = htons(port);
                t.len = sizeof *v4;
            } else if (::inet_pton(AF_INET6, b.address.c_str(), &v6->sin6_addr) == 1) {
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(port);
                t.len = sizeof *v6;
            } else {
                why = "not an address: " + b.address;
                return false;
            }
            t.family = t.addr.ss_family;
            targets.push_back(t);
        }
        int const stop_read = stop_[0];
        int const stop_write = stop_[1];
        int const report_read = report_[0];
        int const report_write = report_[1];
        Target const* const first = targets.data();
        std::size_t const count = targets.size();
        int const code = with_another_user(
            true,
            [=](uid_t, gid_t) {
                pollfd fds[17] = {};
                if (count > 16) return 9;
                for (std::size_t i = 0; i < count; ++i) {
                    Target const& t = first[i];
                    int const fd = ::socket(t.family, SOCK_STREAM, 0);
                    int const on = 1;
                    if (fd < 0) return 10;
                    // A port a test's own server just left may still have its
                    // connections waiting out their close.
                    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return 14;
                    if (t.family == AF_INET6 &&
                        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, t.v6only ? &on : &kOff, sizeof on) != 0)
                        return 11;
                    if (::bind(fd, reinterpret_cast<sockaddr const*>(&t.addr), t.len) != 0)
                        return 20 + static_cast<int>(i);
                    if (::listen(fd, 8) != 0) return 12;
                    fds[i] = {fd, POLLIN, 0};
                }
                fds[count] = {stop_read, POLLIN, 0};
                pid_t const holder = ::fork();
                if (holder < 0) return 13;
                if (holder > 0) return 0;
                // The holder outlives the child: it ends when the test closes
                // its end of the stop pipe, or after two minutes.
                ::close(stop_write);
                ::close(report_read);
                for (;;) {
                    if (::poll(fds, count + 1, 120000) <= 0 || fds[count].revents != 0) ::_exit(0);
                    for (std::size_t i = 0; i < count; ++i) {
                        if ((fds[i].revents & POLLIN) == 0) continue;
                        int const conn = ::accept(fds[i].fd, nullptr, nullptr);
                        if (::write(report_write, "c", 1) != 1) ::_exit(1);
                        if (conn >= 0) ::close(conn);
                    }
                }
            },
            why, &who_);
        ::close(report_[1]);
        report_[1] = -1;
        ::close(stop_[0]);
        stop_[0] = -1;
        if (code != 0 && why.empty()) why = "the other account could not listen (" + std::to_string(code) + ")";
        return code == 0;
    }

    // Whether a connection reached any of them so far.
    bool reached() {
        if (report_[0] < 0) return false;
        ::fcntl(report_[0], F_SETFL, O_NONBLOCK);
        char c = 0;
        while (::read(report_[0], &c, 1) == 1) seen_ = true;
        return seen_;
    }

    AnotherUser const& who() const { return who_; }

    // Ends the holder and waits until it is gone, its sockets with it.
    void stop() {
        if (stop_[1] >= 0) ::close(stop_[1]);
        stop_[1] = -1;
        if (report_[0] >= 0) {
            ::fcntl(report_[0], F_SETFL, 0);
            char c = 0;
            while (::read(report_[0], &c, 1) == 1) seen_ = true;
        }
        for (int* fd : {&stop_[0], &stop_[1], &report_[0], &report_[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

private:
    static constexpr int kOff = 0;
    int stop_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    bool seen_ = false;
    AnotherUser who_;
};

}  // namespace yonu::testing
