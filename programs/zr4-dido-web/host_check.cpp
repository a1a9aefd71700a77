/*
 * Turns Host header values and server_names entries into one spelling and decides whether a
 * request's Host names this server. Parse_Host splits off any port, then puts the host in one
 * form: an IP address goes through inet_pton and back through Address_Text, so "[0:0::1]" and
 * "[::1]" compare equal, and a name is checked by Is_Name and lower-cased. Parse_Server_Names runs
 * Parse_Host on each space-separated entry. Is_Our_Host compares a parsed header with those
 * entries, then with the local address and the loopback names.
 */
#include "host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "ini_file.h"
#include "number.h"

namespace zr4::web {

namespace {

constexpr std::size_t MAX_HOST_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;
constexpr std::array<const char*, 3> LOOPBACK_NAMES = {"localhost", "127.0.0.1", "[::1]"};

// Walks the text once, counting the current label's length. A dot ends a label and must follow at
// least one character, so "a..b" and ".a" fail.
bool Is_Name(std::string_view text)
{
    if (text.empty() || text.size() > MAX_HOST_NAME) {
        return false;
    }
    std::size_t label = 0;
    for (const char c : text) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_') {
            if (++label > MAX_LABEL) {
                return false;
            }
        } else {
            return false;
        }
    }
    // A trailing dot leaves the count at 0, so "a." is refused too.
    return label > 0;
}

// An address in the spelling Parse_Host gives it.
std::optional<std::string> Address_Text(int family, const void* bytes)
{
    // INET6_ADDRSTRLEN holds the longest IPv6 text, so it also fits any IPv4 spelling.
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(family, bytes, text, sizeof text) == nullptr) {
        return std::nullopt;
    }
    std::string spelled(text);
    // The brackets match how Parse_Host stores an IPv6 host, so the two compare as plain strings.
    if (family == AF_INET6) {
        spelled.insert(spelled.begin(), '[');
        spelled.push_back(']');
    }
    return spelled;
}

} // namespace

std::optional<Host_Name> Parse_Host(std::string_view text)
{
    std::string_view host = text;
    std::string_view port;
    bool ipv6 = false;
    // The host is what lies between '[' and the first ']'. Anything after must be ":PORT" with
    // digits present, so "[::1]x" and "[::1]:" both fail.
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            return std::nullopt;
        }
        port = rest.empty() ? rest : rest.substr(1);
        ipv6 = true;
    } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) {
            return std::nullopt;
        }
    }
    Host_Name name;
    if (!port.empty()) {
        // The bounds 1 and 65535 keep port 0 free to mean that none was given.
        const std::optional<long> number = common::Parse_Number(port, 1, 65535);
        if (!number) {
            return std::nullopt;
        }
        name.port = static_cast<int>(*number);
    }
    const std::string bare(host);
    in6_addr bytes{};
    // The dereferences below rely on inet_ntop spelling bytes that inet_pton has just produced.
    if (ipv6) {
        if (inet_pton(AF_INET6, bare.c_str(), &bytes) != 1) {
            return std::nullopt;
        }
        name.host = *Address_Text(AF_INET6, &bytes);
    } else if (inet_pton(AF_INET, bare.c_str(), &bytes) == 1) {
        name.host = *Address_Text(AF_INET, &bytes);
    } else if (Is_Name(bare)) {
        name.host = bare;
        std::transform(name.host.begin(), name.host.end(), name.host.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    } else {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> Parse_Server_Names(std::string_view value, std::vector<Host_Name>& names)
{
    std::vector<Host_Name> parsed;
    std::size_t at = 0;
    while (at < value.size()) {
        if (value[at] == ' ') {
            ++at;
            continue;
        }
        // find gives npos for the last entry, and min clamps that to the end of the value.
        const std::size_t end = std::min(value.find(' ', at), value.size());
        const std::string_view entry = value.substr(at, end - at);
        const std::optional<Host_Name> name = Parse_Host(entry);
        if (!name) {
            // The first bad entry stops the parse, and `names` is left as it was.
            return "not NAME, NAME:PORT, ADDRESS:PORT or [IPV6]:PORT: " + ini::Quoted(entry);
        }
        parsed.push_back(*name);
        at = end;
    }
    // An empty value, or one of spaces only, gives no entries and is refused.
    if (parsed.empty()) {
        return "one or more names separated by spaces";
    }
    names = std::move(parsed);
    return std::nullopt;
}

bool Is_Our_Host(std::string_view header, const sockaddr_storage& local, int port, bool tls,
                 const std::vector<Host_Name>& names)
{
    const std::optional<Host_Name> asked = Parse_Host(header);
    if (!asked) {
        return false;
    }
    // A configured name without a port matches any port or none. One with a port needs exactly
    // that port, so "host:8080" does not match a bare "host".
    const bool any_name = std::any_of(names.begin(), names.end(), [&](const Host_Name& name) {
        return name.host == asked->host && (name.port == 0 || name.port == asked->port);
    });
    if (any_name) {
        return true;
    }
    const int default_port = tls ? 443 : 80;
    if (asked->port != port && !(asked->port == 0 && port == default_port)) {
        return false;
    }
    std::optional<std::string> address;
    bool loopback = false;
    if (local.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(local);
        address = Address_Text(AF_INET6, &in6.sin6_addr);
        loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
    } else if (local.ss_family == AF_INET) {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(local);
        address = Address_Text(AF_INET, &in4.sin_addr);
        // Any IPv4 address whose top byte, in host order, is 127 counts as loopback.
        loopback = (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address && asked->host == *address) {
        return true;
    }
    // The loopback names are accepted only when the connection came in on a loopback address, and
    // only after the port check above.
    return loopback && std::find(LOOPBACK_NAMES.begin(), LOOPBACK_NAMES.end(), asked->host) !=
                           LOOPBACK_NAMES.end();
}

} // namespace zr4::web
