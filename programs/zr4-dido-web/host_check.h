// The names zr4-dido-web answers to. A browser sends the name it was told in
// the Host header, so a page of another site whose name has been pointed at
// this server (DNS rebinding) shows itself there: every request for a name
// that is not one of ours is refused before anything else is looked at.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zr4::web {

// A host as a Host header or server_names gives it, in one spelling: a
// name in lower case, an IPv4 address, or an IPv6 address in brackets as
// inet_ntop(3) writes it; port 0 when none is given.
struct Host_Name {
    std::string host;
    int port = 0;
    bool operator==(const Host_Name&) const = default;
};

// "NAME", "NAME:PORT", "IPV4[:PORT]" or "[IPV6][:PORT]"; a name is labels of
// letters, digits, '-' and '_' joined by dots, at most 253 characters. Nothing
// when the text is not one of these.
std::optional<Host_Name> Parse_Host(std::string_view text);

// server_names: such hosts separated by spaces. What is wrong, or nothing.
std::optional<std::string> Parse_Server_Names(std::string_view value,
                                              std::vector<Host_Name>& names);

// Whether a request's Host header names this server. Ours are the address
// the connection came in on (`local`, with `port`, the port listened on)
// and, when that is a loopback address, localhost, 127.0.0.1 and [::1] with
// that port, or without one when `port` is the scheme's own (80, or 443 with
// `tls`); and every entry of `names`: one without a port with any port or
// none, one with a port with that port only.
bool Is_Our_Host(std::string_view header, const sockaddr_storage& local, int port, bool tls,
                 const std::vector<Host_Name>& names);

} // namespace zr4::web
