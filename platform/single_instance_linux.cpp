#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/sha256.h"

namespace yonu::platform {

namespace {

sockaddr_un socket_address(std::string const& name, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file left behind.
    std::size_t const n = std::min(name.size(), sizeof(addr.sun_path) - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return addr;
}

bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & events);
}

std::string read_line(int fd, int timeout_ms) {
    std::string out;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < 64) {
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0 || !wait_fd(fd, POLLIN, static_cast<int>(left))) break;
        char c = 0;
        ssize_t const r = ::recv(fd, &c, 1, 0);
        if (r <= 0) break;
        if (c == '\n') break;
        out.push_back(c);
    }
    return out;
}

void send_line(int fd, std::string const& word) {
    std::string const line = word + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
}

// A knocking instance says its word right after connecting.
constexpr auto kPeerDeadline = std::chrono::seconds(2);
constexpr std::size_t kMaxPeers = 8;

}  // namespace

std::string instance_socket_name(std::string const& data_dir, std::uint32_t uid) {
    return "yonu-instance-" + std::to_string(uid) + "-" + sha256_hex(data_dir).substr(0, 16);
}

SingleInstance::~SingleInstance() {
    for (auto& p : peers_) ::close(p.fd);
    if (watch_fd_ >= 0) ::close(watch_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::string const& data_dir, std::uint32_t uid,
                                                        std::string* error) {
    std::string const path = data_dir + "/instance.lock";
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (error) *error = "open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = errno == EWOULDBLOCK ? "held" : std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<SingleInstance> self(new SingleInstance);
    self->lock_fd_ = fd;
    int const s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= 0) {
        socklen_t len = 0;
        sockaddr_un const addr = socket_address(instance_socket_name(data_dir, uid), len);
        // A holder that just quit may leave the name for a moment; the lock
        // is what counts, so a busy name only costs the activation.
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (::bind(s, reinterpret_cast<sockaddr const*>(&addr), len) == 0 && ::listen(s, 8) == 0) {
                self->listen_fd_ = s;
                break;
            }
            if (errno != EADDRINUSE) break;
            ::usleep(50 * 1000);
        }
        if (self->listen_fd_ < 0) ::close(s);
    }
    if (self->listen_fd_ >= 0) {
        int const ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = self->listen_fd_;
        if (ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, self->listen_fd_, &ev) == 0)
            self->watch_fd_ = ep;
        else if (ep >= 0)
            ::close(ep);
    }
    return self;
}

void SingleInstance::drop(std::size_t index) {
    if (watch_fd_ >= 0) ::epoll_ctl(watch_fd_, EPOLL_CTL_DEL, peers_[index].fd, nullptr);
    ::close(peers_[index].fd);
    peers_.erase(peers_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool SingleInstance::serve(Peer& peer, int& handled) {
    for (;;) {
        char buf[64];
        ssize_t const r = ::recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return std::chrono::steady_clock::now() >= peer.deadline;
        if (r <= 0) return true;  // hung up, or broken
        peer.line.append(buf, static_cast<std::size_t>(r));
        auto const nl = peer.line.find('\n');
        if (nl == std::string::npos) {
            if (peer.line.size() >= 64) return true;
            continue;
        }
        std::string const word = peer.line.substr(0, nl);
        if (word == "activate") {
            if (on_request) on_request(InstanceRequest::Activate);
            send_line(peer.fd, "ok");
            ++handled;
        } else if (word == "handover" && peer.uid == 0 && std::chrono::steady_clock::now() < handover_until_) {
            if (on_request && on_request(InstanceRequest::Handover)) send_line(peer.fd, "closing");
            ++handled;
        }
        return true;
    }
}

int SingleInstance::poll() {
    if (listen_fd_ < 0) return 0;
    int handled = 0;
    for (;;) {
        int const c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ucred cred{};
        socklen_t cl = sizeof cred;
        bool const peer_ok =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && (cred.uid == ::getuid() || cred.uid == 0);
        if (!peer_ok) {
            ::close(c);
            continue;
        }
        // The one waiting longest makes room.
        if (peers_.size() >= kMaxPeers) drop(0);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = c;
        if (watch_fd_ >= 0) ::epoll_ctl(watch_fd_, EPOLL_CTL_ADD, c, &ev);
        peers_.push_back(
            Peer{c, static_cast<std::uint32_t>(cred.uid), {}, std::chrono::steady_clock::now() + kPeerDeadline});
    }
    for (std::size_t i = 0; i < peers_.size();) {
        if (serve(peers_[i], handled))
            drop(i);
        else
            ++i;
    }
    // Clears the set's readiness for what was just served.
    if (watch_fd_ >= 0) {
        epoll_event events[16];
        while (::epoll_wait(watch_fd_, events, 16, 0) == 16) {}
    }
    return handled;
}

std::string knock_instance(std::string const& data_dir, std::uint32_t uid, std::string const& word,
                           std::chrono::milliseconds timeout) {
    int const s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    socklen_t len = 0;
    sockaddr_un const addr = socket_address(instance_socket_name(data_dir, uid), len);
    std::string answer;
    if (::connect(s, reinterpret_cast<sockaddr const*>(&addr), len) == 0) {
        send_line(s, word);
        answer = read_line(s, static_cast<int>(timeout.count()));
    }
    ::close(s);
    return answer;
}

}  // namespace yonu::platform
