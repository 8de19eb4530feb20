#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace yonu::platform {

namespace {

// The socket file's address. A folder too deep for sun_path is reached
// through a descriptor of it (`dir_fd`, kept open while the address is used).
bool socket_address(std::string const& path, sockaddr_un& addr, socklen_t& len, int& dir_fd) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    dir_fd = -1;
    std::string target = path;
    if (target.size() >= sizeof(addr.sun_path)) {
        auto const slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        dir_fd = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0) return false;
        target = "/proc/self/fd/" + std::to_string(dir_fd) + path.substr(slash);
        if (target.size() >= sizeof(addr.sun_path)) return false;
    }
    std::memcpy(addr.sun_path, target.data(), target.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return true;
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

std::string instance_socket_path(std::string const& data_dir) { return data_dir + "/instance.sock"; }

SingleInstance::~SingleInstance() {
    for (auto& p : peers_) ::close(p.fd);
    if (watch_fd_ >= 0) ::close(watch_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    // Before the lock goes: the next holder's socket must not be removed.
    if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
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
    std::string const socket_path = instance_socket_path(data_dir);
    sockaddr_un addr{};
    socklen_t len = 0;
    int dir_fd = -1;
    if (s >= 0 && socket_address(socket_path, addr, len, dir_fd)) {
        // The lock is ours: a socket file left there is a dead holder's.
        ::unlink(socket_path.c_str());
        if (::bind(s, reinterpret_cast<sockaddr const*>(&addr), len) == 0) {
            self->socket_path_ = socket_path;
            // Like the rest of the folder, the file is the user's, also when
            // an elevated instance made it.
            if (::getuid() == 0 && uid != 0) (void)::lchown(socket_path.c_str(), uid, static_cast<gid_t>(-1));
            (void)::chmod(socket_path.c_str(), 0600);
            if (::listen(s, 8) == 0) self->listen_fd_ = s;
        }
    }
    if (dir_fd >= 0) ::close(dir_fd);
    if (s >= 0 && self->listen_fd_ < 0) ::close(s);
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
        } else if (word == "handover" && std::chrono::steady_clock::now() < handover_until_) {
            // The administrator restart's instance is the user again by the
            // time it knocks: a peer let in (this user, or root) may take over.
            if (on_request && on_request(InstanceRequest::Handover)) send_line(peer.fd, "closing");
            ++handled;
        }
        return true;
    }
}

int SingleInstance::poll() {
    if (listen_fd_ < 0) return 0;
    int handled = 0;
    // A few new peers a pass: a flood of connections cannot hold the UI
    // thread here; those left wait in the backlog, and the socket stays
    // readable for the next pass.
    for (std::size_t taken = 0; taken < kMaxPeers; ++taken) {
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
    sockaddr_un addr{};
    socklen_t len = 0;
    int dir_fd = -1;
    std::string answer;
    if (socket_address(instance_socket_path(data_dir), addr, len, dir_fd) &&
        ::connect(s, reinterpret_cast<sockaddr const*>(&addr), len) == 0) {
        // The word goes only to the user's own holder (or an elevated one).
        ucred cred{};
        socklen_t cl = sizeof cred;
        if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cl) == 0 && (cred.uid == uid || cred.uid == 0)) {
            send_line(s, word);
            answer = read_line(s, static_cast<int>(timeout.count()));
        }
    }
    if (dir_fd >= 0) ::close(dir_fd);
    ::close(s);
    return answer;
}

}  // namespace yonu::platform
