// The listening socket of a TCP face (the web server, the Modbus/TCP face),
// made one way: non-blocking, close-on-exec, SO_REUSEADDR (a restart does
// not wait for the old connections' TIME_WAIT), bound and listening.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace zr4::net {

// For an IPv6 address: whether the socket takes IPv6 clients alone, or IPv4
// clients too as mapped addresses (::ffff:a.b.c.d) on [::]. The web server
// takes IPv6 alone: its password limits key a client by its /64, which would
// put every IPv4 client in one. The Modbus face takes both on [::]: its
// allow list judges a mapped client by its IPv4 address.
enum class Ipv6_Only : bool { no, yes };

// The socket, or -errno with `error` set: "socket: REASON" or "cannot listen
// on SHOWN: REASON" (`shown`: the address as the configuration wrote it).
int Tcp_Listen(const sockaddr_storage& address, socklen_t length, std::string_view shown,
               Ipv6_Only ipv6_only, int backlog, std::string& error);

// The port `fd` is bound to (the one the system chose for port 0); 0 when
// it cannot tell.
int Bound_Port(int fd);

} // namespace zr4::net
