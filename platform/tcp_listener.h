#pragma once
// Who listens on a TCP port of this machine, as far as this user may know:
// the listening sockets the kernel lists (/proc/net/tcp and tcp6), and which
// of this user's own processes holds one. A local peer is trusted only when
// its listener is this user's: any account may bind a free loopback port.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yonu::platform {

struct TcpListener {
    std::uint32_t uid = 0;    // the socket's owner
    std::uint64_t inode = 0;  // the socket's inode (0: not known)
};

// The sockets listening on `port`, IPv4 and IPv6, any local address.
std::vector<TcpListener> tcp_listeners(std::uint16_t port);

// The pid of a process running as this user (effective uid) that holds the
// socket of that inode among its descriptors; nullopt when none does.
std::optional<std::uint32_t> own_process_holding_socket(std::uint64_t inode);

// The process of this user that listens on `port`: every listener on it
// belongs to this user and is held by one of this user's processes (the pid
// of the first); nullopt when nothing listens or any listener is another's.
std::optional<std::uint32_t> own_listener_process(std::uint16_t port);

// Whether a peer at `origin` ("https://127.0.0.1:2999") may be believed: true
// for an origin off this machine's loopback (nothing local to check), and for
// a loopback one whose port's listener is this user's (own_listener_process).
bool loopback_origin_is_own(std::string const& origin);

}  // namespace yonu::platform
