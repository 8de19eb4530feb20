#include "platform/browser/media_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace yonu::platform::web::media {
namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool wait_readable(int sock, int timeout_ms) {
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeout_ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// One record, with the descriptor it carries (or -1). False when none came
// in time, the other end closed, or the record was too long for us.
bool receive_record(int sock, std::string& record, int& fd, int timeout_ms) {
    fd = -1;
    if (!wait_readable(sock, timeout_ms)) return false;
    std::vector<char> buf(kMaxRecord + 1);
    iovec io{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
        got = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one = -1;
            std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            if (fd < 0)
                fd = one;
            else
                ::close(one);
        }
    }
    const bool whole = got > 0 && static_cast<size_t>(got) <= kMaxRecord && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    if (!whole) {
        if (fd >= 0) ::close(fd);
        fd = -1;
        return false;
    }
    record.assign(buf.data(), static_cast<size_t>(got));
    return true;
}

bool send_record(int sock, const std::string& record, int fd) {
    if (record.size() > kMaxRecord) return false;
    iovec io{const_cast<char*>(record.data()), record.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(record.size());
}

}  // namespace

int listen_at(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return -1;
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (sock < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

int connect_to(const std::string& path) {
    sockaddr_un addr;
    if (!fill_address(path, addr)) return -1;
    const int sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int r = 0;
    do {
        r = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

bool peer_is_same_user(int sock) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::getuid();
}

bool send_request(int sock, const Request& request) {
    std::string record = std::to_string(request.page_id);
    for (auto id : request.more_pages) {
        record += ' ';
        record += std::to_string(id);
    }
    record += '\n';
    record += request.uri;
    return send_record(sock, record, -1);
}

namespace {

// A page id: decimal digits only, no wider than 64 bits.
bool parse_page_id(std::string_view text, std::uint64_t& id) {
    if (text.empty() || text.size() > 20) return false;
    id = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (id > (UINT64_MAX - digit) / 10) return false;
        id = id * 10 + digit;
    }
    return true;
}

}  // namespace

bool receive_request(int sock, Request& request, int timeout_ms) {
    std::string record;
    int fd = -1;
    if (!receive_record(sock, record, fd, timeout_ms)) return false;
    if (fd >= 0) ::close(fd);  // requests carry none
    const auto nl = record.find('\n');
    if (nl == std::string::npos) return false;
    std::vector<std::uint64_t> ids;
    const std::string_view head(record.data(), nl);
    for (size_t at = 0;;) {
        const size_t end = std::min(head.find(' ', at), head.size());
        std::uint64_t id = 0;
        if (!parse_page_id(head.substr(at, end - at), id) || ids.size() == kMaxPages) return false;
        ids.push_back(id);
        if (end == head.size()) break;
        at = end + 1;
    }
    request.page_id = ids.front();
    request.more_pages.assign(ids.begin() + 1, ids.end());
    request.uri = record.substr(nl + 1);
    return !request.uri.empty() && request.uri.find('\0') == std::string::npos;
}

bool send_answer(int sock, const Answer& answer) {
    if (answer.ok) return send_record(sock, "ok " + std::to_string(answer.size), answer.fd);
    return send_record(sock, "error " + answer.error, -1);
}

bool receive_answer(int sock, Answer& answer, int timeout_ms) {
    answer = Answer{};
    std::string record;
    int fd = -1;
    if (!receive_record(sock, record, fd, timeout_ms)) {
        answer.error = "no answer";
        return false;
    }
    if (record.rfind("ok ", 0) == 0 && fd >= 0) {
        char* end = nullptr;
        errno = 0;
        const long long size = std::strtoll(record.c_str() + 3, &end, 10);
        if (errno == 0 && end && *end == '\0' && end != record.c_str() + 3 && size >= 0) {
            answer.ok = true;
            answer.size = size;
            answer.fd = fd;
            return true;
        }
    }
    if (fd >= 0) ::close(fd);
    answer.error = record.rfind("error ", 0) == 0 ? record.substr(6) : "bad answer";
    return true;
}

}  // namespace yonu::platform::web::media
