/*
 * Opens non-blocking, close-on-exec TCP listening sockets and reads back the port a socket is
 * bound to. Tcp_Listen returns the descriptor, or a negative errno with a message in `error`.
 * Bound_Port returns 0 when the socket's name cannot be read.
 */
#include "tcp_listen.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

namespace zr4::net {

int Tcp_Listen(const sockaddr_storage& address, socklen_t length, std::string_view shown,
               Ipv6_Only ipv6_only, int backlog, std::string& error)
{
    const int family = address.ss_family;
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int code = errno;
        error = std::string("socket: ") + std::strerror(code);
        // A negative errno keeps a failure apart from a descriptor, which is never negative.
        return -code;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restarted program bind the port while old connections still sit in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        const int only = ipv6_only == Ipv6_Only::yes ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // The socket is closed on failure, so no descriptor is left open, and `shown` names the
    // address in the message.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        listen(fd, backlog) != 0) {
        const int code = errno;
        close(fd);
        error = "cannot listen on " + std::string(shown) + ": " + std::strerror(code);
        return -code;
    }
    return fd;
}

int Bound_Port(int fd)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
        return 0;
    }
    // The family decides which structure holds the port. ntohs turns network byte order into host
    // order, so the bytes 0x1F 0x90 become 8080.
    if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

} // namespace zr4::net
