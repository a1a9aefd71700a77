// modules/net's listening socket: bound, listening, non-blocking and
// close-on-exec; IPV6_V6ONLY as asked; a refusal names the address.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "ini_file.h"
#include "tcp_listen.h"

namespace zr4::net {
namespace {

// Parses text as a listen address, turns it into a socket address and listens on it. The same text
// is passed as the name a refusal quotes, which the error tests check. The tests read a negative
// result as a negated errno, with the message left in error.
int Listen(const char* text, Ipv6_Only only, std::string& error)
{
    const std::optional<ini::Listen_Address> address = ini::Parse_Listen(text);
    EXPECT_TRUE(address) << text;
    sockaddr_storage storage{};
    const socklen_t length = ini::Socket_Address(*address, storage);
    return Tcp_Listen(storage, length, text, only, 4, error);
}

TEST(Tcp_Listen, Listens_On_A_Free_Port)
{
    std::string error;
    // Port 0 lets the kernel pick a free port, which Bound_Port reads back.
    const int fd = Listen("127.0.0.1:0", Ipv6_Only::yes, error);
    ASSERT_GE(fd, 0) << error;
    EXPECT_GT(Bound_Port(fd), 0);
    int listening = 0;
    socklen_t size = sizeof listening;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
    EXPECT_EQ(listening, 1);
    // O_NONBLOCK is a file status flag read with F_GETFL, while FD_CLOEXEC is a descriptor flag
    // read with F_GETFD.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

// Linux makes a socket bound to one IPv6 address IPv6-only by itself; an
// IPv4-mapped address (loopback here) binds only with IPV6_V6ONLY off.
TEST(Tcp_Listen, Ipv6_Only_As_Asked)
{
    std::string error;
    const int mapped = Listen("[::ffff:127.0.0.1]:0", Ipv6_Only::no, error);
    if (mapped == -EAFNOSUPPORT) {
        GTEST_SKIP() << "no IPv6 here: " << error;
    }
    ASSERT_GE(mapped, 0) << error;
    int value = -1;
    socklen_t size = sizeof value;
    ASSERT_EQ(getsockopt(mapped, IPPROTO_IPV6, IPV6_V6ONLY, &value, &size), 0);
    EXPECT_EQ(value, 0);
    close(mapped);
    // Asking for IPv6-only on a mapped IPv4 address makes the bind fail with EINVAL, returned
    // negated and named in the message.
    EXPECT_EQ(Listen("[::ffff:127.0.0.1]:0", Ipv6_Only::yes, error), -EINVAL);
    EXPECT_EQ(error,
              "cannot listen on [::ffff:127.0.0.1]:0: " + std::string(std::strerror(EINVAL)));
}

TEST(Tcp_Listen, A_Taken_Port_Is_Refused_With_The_Address)
{
    std::string error;
    const int first = Listen("127.0.0.1:0", Ipv6_Only::yes, error);
    ASSERT_GE(first, 0) << error;
    // Reusing the first socket's port while it is still open makes the second bind fail; first is
    // closed only after that check.
    const std::string taken = "127.0.0.1:" + std::to_string(Bound_Port(first));
    EXPECT_EQ(Listen(taken.c_str(), Ipv6_Only::yes, error), -EADDRINUSE);
    EXPECT_EQ(error, "cannot listen on " + taken + ": " + std::strerror(EADDRINUSE));
    close(first);
}

} // namespace
} // namespace zr4::net
