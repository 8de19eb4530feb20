#pragma once
// Who listens on a TCP port of this machine, as far as this user may know:
// the listening sockets the kernel lists (/proc/net/tcp and tcp6), and which
// of this user's own processes holds one. A local peer is trusted only when
// the listener a connection to it reaches is this user's: any account may
// bind a free loopback port, and may hold the same port at other addresses.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace yonu::platform {

struct TcpListener {
    std::uint32_t uid = 0;    // the socket's owner
    std::uint64_t inode = 0;  // the socket's inode (0: not known)
    // The local address it is bound to, an IPv4 one written as ::ffff:a.b.c.d.
    std::array<std::uint8_t, 16> address{};
    bool ipv6 = false;  // listed in tcp6 (an IPv6 socket)
};

// The sockets listening on `port`, IPv4 and IPv6, any local address.
std::vector<TcpListener> tcp_listeners(std::uint16_t port);

// The sockets a connection to `address` (an IPv4 or IPv6 literal) on `port`
// may reach, the way the kernel picks: those bound to that very address, or,
// when none is, the wildcard ones that take it (0.0.0.0 and [::] for an IPv4
// address, [::] for an IPv6 one). Empty when nothing would take it or the
// address is not a literal.
std::vector<TcpListener> tcp_listeners_reached(std::string const& address, std::uint16_t port);

// The pid of a process running as this user (effective uid) that holds the
// socket of that inode among its descriptors; nullopt when none does.
std::optional<std::uint32_t> own_process_holding_socket(std::uint64_t inode);

// The process of this user that holds the listener a connection to
// `address`:`port` reaches: every socket it may reach (tcp_listeners_reached)
// belongs to this user and is held by one of this user's processes (the pid
// of the first); nullopt when nothing would take the connection or any such
// socket is another's. Listeners of other accounts on the same port at other
// addresses do not matter: no connection to `address` reaches them.
std::optional<std::uint32_t> own_listener_process(std::string const& address, std::uint16_t port);
// The same for 127.0.0.1, where the game listens.
std::optional<std::uint32_t> own_listener_process(std::uint16_t port);

// Whether a peer at `origin` ("https://127.0.0.1:2999") may be believed: true
// for an origin off this machine (nothing local to check), and for a local
// one whose listener is this user's (own_listener_process; for "localhost",
// at both 127.0.0.1 and ::1, either of which a client may try).
bool loopback_origin_is_own(std::string const& origin);

}  // namespace yonu::platform
