#include "platform/tcp_listener.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace yonu::platform {
namespace {

constexpr char kListenState[] = "0A";

// One table of /proc/net: each row "sl local rem st tx:rx tr:when retr uid timeout inode ...".
void read_table(char const* path, std::uint16_t port, std::vector<TcpListener>& out) {
    std::string text;
    if (read_whole_file(path, text, std::uint64_t{16} << 20) != ReadResult::Ok) return;
    std::size_t pos = text.find('\n');  // the header
    while (pos != std::string::npos && pos + 1 < text.size()) {
        std::size_t const end = text.find('\n', pos + 1);
        std::string const line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        char local[128] = {};
        char remote[128] = {};
        char state[8] = {};
        unsigned long uid = 0;
        unsigned long long inode = 0;
        int const n = std::sscanf(line.c_str(), " %*s %127s %127s %7s %*s %*s %*s %lu %*s %llu", local, remote, state,
                                  &uid, &inode);
        if (n != 5 || std::string(state) != kListenState) continue;
        std::string const l = local;
        std::size_t const colon = l.rfind(':');
        if (colon == std::string::npos) continue;
        if (std::strtoul(l.c_str() + colon + 1, nullptr, 16) != port) continue;
        out.push_back(TcpListener{static_cast<std::uint32_t>(uid), static_cast<std::uint64_t>(inode)});
    }
}

bool holds_socket(std::string const& fd_dir, std::string const& wanted) {
    DIR* d = ::opendir(fd_dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    char target[64];
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string const link = fd_dir + "/" + e->d_name;
        ssize_t const n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        if (std::string(target, static_cast<std::size_t>(n)) == wanted) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

}  // namespace

std::vector<TcpListener> tcp_listeners(std::uint16_t port) {
    std::vector<TcpListener> out;
    read_table("/proc/net/tcp", port, out);
    read_table("/proc/net/tcp6", port, out);
    return out;
}

std::optional<std::uint32_t> own_process_holding_socket(std::uint64_t inode) {
    if (inode == 0) return std::nullopt;
    std::string const wanted = "socket:[" + std::to_string(inode) + "]";
    uid_t const me = ::geteuid();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<std::uint32_t> found;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        unsigned long const pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        std::string const dir = std::string("/proc/") + e->d_name;
        struct stat st {};
        // A process runs as the owner of its /proc entry.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (holds_socket(dir + "/fd", wanted)) {
            found = static_cast<std::uint32_t>(pid);
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::optional<std::uint32_t> own_listener_process(std::uint16_t port) {
    std::vector<TcpListener> const listeners = tcp_listeners(port);
    if (listeners.empty()) return std::nullopt;
    uid_t const me = ::geteuid();
    std::optional<std::uint32_t> first;
    for (auto const& l : listeners) {
        if (l.uid != me) return std::nullopt;
        auto const pid = own_process_holding_socket(l.inode);
        if (!pid) return std::nullopt;
        if (!first) first = pid;
    }
    return first;
}

bool loopback_origin_is_own(std::string const& origin) {
    std::size_t const scheme = origin.find("://");
    std::string rest = scheme == std::string::npos ? origin : origin.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    std::string host;
    std::string port_text;
    if (!rest.empty() && rest.front() == '[') {
        std::size_t const close = rest.find(']');
        if (close == std::string::npos) return false;
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
    } else {
        std::size_t const colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port_text = rest.substr(colon + 1);
    }
    bool const loopback = host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
    if (!loopback) return true;
    unsigned long port = origin.rfind("https", 0) == 0 ? 443 : 80;
    if (!port_text.empty()) {
        char* end = nullptr;
        port = std::strtoul(port_text.c_str(), &end, 10);
        if (end == port_text.c_str() || *end != '\0' || port == 0 || port > 65535) return false;
    }
    return own_listener_process(static_cast<std::uint16_t>(port)).has_value();
}

}  // namespace yonu::platform
