#include "platform/tcp_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace yonu::platform {
namespace {

constexpr char kListenState[] = "0A";

using Address = std::array<std::uint8_t, 16>;

Address v4_mapped(std::uint8_t const (&v4)[4]) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

// The kernel writes an address as 32-bit words in the machine's own order,
// each "%08X": read back the same way, the bytes are the address's.
bool parse_address(std::string const& hex, bool ipv6, Address& out) {
    std::size_t const words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return false;
    std::uint8_t bytes[16] = {};
    for (std::size_t i = 0; i < words; ++i) {
        std::string const word = hex.substr(i * 8, 8);
        char* end = nullptr;
        auto const v = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (end != word.c_str() + 8) return false;
        std::memcpy(bytes + i * 4, &v, 4);
    }
    if (ipv6) {
        std::memcpy(out.data(), bytes, 16);
    } else {
        std::uint8_t const v4[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
        out = v4_mapped(v4);
    }
    return true;
}

// An IPv4 or IPv6 literal as 16 bytes, IPv4 as ::ffff:a.b.c.d.
std::optional<Address> literal_address(std::string const& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        std::uint8_t b[4];
        std::memcpy(b, &v4, 4);
        return v4_mapped(b);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        Address a{};
        std::memcpy(a.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

Address const kAnyV4 = v4_mapped({0, 0, 0, 0});
constexpr Address kAnyV6{};
constexpr Address kLoopbackV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool is_v4_mapped(Address const& a) {
    static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), kPrefix, 12) == 0;
}

// One table of /proc/net: each row "sl local rem st tx:rx tr:when retr uid timeout inode ...".
void read_table(char const* path, bool ipv6, std::uint16_t port, std::vector<TcpListener>& out) {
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
        TcpListener found{static_cast<std::uint32_t>(uid), static_cast<std::uint64_t>(inode), {}, ipv6};
        if (!parse_address(l.substr(0, colon), ipv6, found.address)) continue;
        out.push_back(found);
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
    read_table("/proc/net/tcp", false, port, out);
    read_table("/proc/net/tcp6", true, port, out);
    return out;
}

std::vector<TcpListener> tcp_listeners_reached(std::string const& address, std::uint16_t port) {
    auto const target = literal_address(address);
    if (!target) return {};
    bool const to_v4 = is_v4_mapped(*target);
    std::vector<TcpListener> const all = tcp_listeners(port);
    std::vector<TcpListener> exact;
    std::vector<TcpListener> wildcard;
    for (auto const& l : all) {
        if (l.address == *target) {
            exact.push_back(l);
            continue;
        }
        // Whether an [::] socket also takes IPv4 (IPV6_V6ONLY off) is not
        // listed: counted as taking it, so another's socket there is never
        // passed over.
        if (l.address == kAnyV6 || (to_v4 && l.address == kAnyV4)) wildcard.push_back(l);
    }
    return exact.empty() ? wildcard : exact;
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
    return own_listener_process("127.0.0.1", port);
}

std::optional<std::uint32_t> own_listener_process(std::string const& address, std::uint16_t port) {
    std::vector<TcpListener> const listeners = tcp_listeners_reached(address, port);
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
    std::vector<std::string> addresses;
    if (host == "localhost") {
        addresses = {"127.0.0.1", "::1"};
    } else if (auto const a = literal_address(host)) {
        // Loopback, or the unspecified address, which the kernel sends to loopback.
        bool const local = is_v4_mapped(*a) ? ((*a)[12] == 127 || *a == kAnyV4) : (*a == kAnyV6 || *a == kLoopbackV6);
        if (!local) return true;
        addresses = {*a == kAnyV4 ? "127.0.0.1" : *a == kAnyV6 ? "::1" : host};
    } else {
        return host.rfind("127.", 0) != 0;  // a loopback name that is no literal is never believed
    }
    unsigned long port = origin.rfind("https", 0) == 0 ? 443 : 80;
    if (!port_text.empty()) {
        char* end = nullptr;
        port = std::strtoul(port_text.c_str(), &end, 10);
        if (end == port_text.c_str() || *end != '\0' || port == 0 || port > 65535) return false;
    }
    for (auto const& a : addresses)
        if (!own_listener_process(a, static_cast<std::uint16_t>(port))) return false;
    return true;
}

}  // namespace yonu::platform
