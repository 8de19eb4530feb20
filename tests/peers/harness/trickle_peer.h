#pragma once
// A peer on loopback that reads each request whole, then answers with its
// head and then its body one byte at a time with a pause between bytes: never
// silent long enough for a no-progress limit, never done. What a congested or hostile host looks like
// to a caller that only watches for silence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.h"

namespace yonu::peers {

class TricklePeer {
public:
    explicit TricklePeer(std::chrono::milliseconds pause = std::chrono::milliseconds(1500)) : pause_(pause) {
        listener_ = open_loopback_listener(port_);
        if (listener_ < 0) return;
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~TricklePeer() {
        done_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mutex_);
            conns.swap(connections_);
        }
        for (auto& t : conns) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    TricklePeer(TricklePeer const&) = delete;
    TricklePeer& operator=(TricklePeer const&) = delete;

    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Requests read whole so far, and answer writes made (the first carries
    // the head).
    int requests() const { return requests_.load(); }
    // The request lines ("POST /path HTTP/1.1") of the whole requests, in
    // the order they came.
    std::vector<std::string> request_lines() const {
        std::lock_guard lock(mutex_);
        return request_lines_;
    }
    int writes() const { return written_.load(); }

private:
    void accept_loop() {
        while (!done_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int const fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    static long long content_length(std::string const& head) {
        std::string lower(head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto const at = lower.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return std::atoll(lower.c_str() + at + 17);
    }

    void serve(int fd) {
        std::string request;
        std::size_t head_end = std::string::npos;
        long long body_left = 0;
        bool whole = false;
        // The head at once, then the body a byte at a time: 40 bytes, a
        // minute at the default pause.
        std::string const body = "{\"slow\":\"" + std::string(29, 'x') + "\"}";
        std::string const head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
        std::string const answer = head + body;
        std::size_t sent = 0;
        auto next_byte = std::chrono::steady_clock::now();
        std::vector<char> buf(std::size_t{64} * 1024);
        while (!done_ && sent < answer.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ssize_t const n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;  // the caller went away
                if (head_end == std::string::npos) {
                    request.append(buf.data(), static_cast<std::size_t>(n));
                    head_end = request.find("\r\n\r\n");
                    if (head_end != std::string::npos)
                        body_left = content_length(request.substr(0, head_end + 2)) -
                                    static_cast<long long>(request.size() - head_end - 4);
                } else {
                    body_left -= n;
                }
            }
            if (!whole && head_end != std::string::npos && body_left <= 0) {
                whole = true;
                {
                    std::lock_guard lock(mutex_);
                    request_lines_.push_back(request.substr(0, request.find("\r\n")));
                }
                ++requests_;
                next_byte = std::chrono::steady_clock::now();
            }
            if (!whole || std::chrono::steady_clock::now() < next_byte) continue;
            std::size_t const n = sent == 0 ? head.size() + 1 : 1;
            if (::send(fd, answer.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
            sent += n;
            ++written_;
            next_byte = std::chrono::steady_clock::now() + pause_;
        }
        ::close(fd);
    }

    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> written_{0};
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> request_lines_;
    std::thread acceptor_;
};

}  // namespace yonu::peers
