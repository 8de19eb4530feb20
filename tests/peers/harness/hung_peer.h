#pragma once
// A peer on loopback that accepts every connection and never answers: no
// TLS handshake, no HTTP reply, no close. What a game or client process that
// hangs looks like to a caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace yonu::peers {

class HungPeer {
public:
    HungPeer() {
        listener_ = open_loopback_listener(port_);
        if (listener_ < 0) return;
        thread_ = std::thread([this] { run(); });
    }
    ~HungPeer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : held_) ::close(fd);
        if (listener_ >= 0) ::close(listener_);
    }
    HungPeer(HungPeer const&) = delete;
    HungPeer& operator=(HungPeer const&) = delete;

    int port() const { return port_; }
    std::string origin(std::string const& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
    // Connections accepted so far.
    int accepted() const { return accepted_.load(); }

private:
    void run() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int const fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            held_.push_back(fd);  // held open, never read nor written
            ++accepted_;
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> held_;  // the accepting thread's, then the destructor's
    std::thread thread_;
};

}  // namespace yonu::peers
