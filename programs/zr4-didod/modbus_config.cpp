/*
 * Parses the values of the [modbus] section, namely the listen address, the allow list of networks
 * and bounded numbers, through a table of key rows. Each row writes into a Modbus_Config and gives
 * back a problem text or nothing. Finish_Modbus_Config checks the section once it has all been
 * read. Peer_Allowed and Address_Text serve the accepted connections and their log lines.
 */
#include "modbus_config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "key_table.h"
#include "number.h"

namespace zr4::didod {
namespace {

// A whole decimal number within [low, high], digits only, at most nine.
bool Parse_Int(std::string_view text, long low, long high, int& out)
{
    // Text over nine characters is refused before any parsing, so a long run of leading zeros
    // fails even when its value is in range.
    const std::optional<long> value =
        text.size() > 9 ? std::nullopt : common::Parse_Number(text, low, high);
    if (!value) {
        return false;
    }
    out = static_cast<int>(*value);
    return true;
}

// Only spaces and tabs are trimmed, from both ends.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

bool Parse_Cidr(std::string_view text, Cidr& cidr)
{
    const auto slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (inet_pton(AF_INET, address.c_str(), cidr.bytes.data()) == 1) {
        cidr.family = AF_INET;
    } else if (inet_pton(AF_INET6, address.c_str(), cidr.bytes.data()) == 1) {
        cidr.family = AF_INET6;
    } else {
        return false;
    }
    const int bits = cidr.family == AF_INET ? 32 : 128;
    cidr.prefix = bits;
    if (slash != std::string_view::npos &&
        !Parse_Int(text.substr(slash + 1), 0, bits, cidr.prefix)) {
        return false;
    }
    // Host bits set below the prefix would make the entry mean something
    // other than it says; refuse it.
    for (int bit = cidr.prefix; bit < bits; ++bit) {
        // Bits count from the most significant bit of each byte: bit 9 is byte 1, mask 0x40.
        if ((cidr.bytes[static_cast<std::size_t>(bit / 8)] & (0x80 >> (bit % 8))) != 0) {
            return false;
        }
    }
    return true;
}

// Compares only the first `prefix` bits; prefix 0 matches every address of the family.
bool Prefix_Matches(const std::uint8_t* address, const Cidr& cidr)
{
    for (int bit = 0; bit < cidr.prefix; ++bit) {
        const auto i = static_cast<std::size_t>(bit / 8);
        const int mask = 0x80 >> (bit % 8);
        if ((address[i] & mask) != (cidr.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

} // namespace

// strrchr finds the last colon, so for "[::1]:502" the check sees "502" even though the address
// holds colons of its own.
bool Parse_Listen(const char* text, sockaddr_storage& address, socklen_t& length)
{
    // Ports written with more than nine characters ("0000000502") stay
    // refused here, as every number of this section is.
    const char* colon = std::strrchr(text, ':');
    const std::optional<ini::Listen_Address> parsed = ini::Parse_Listen(text);
    if (!parsed || colon == nullptr || std::strlen(colon + 1) > 9) {
        return false;
    }
    length = ini::Socket_Address(*parsed, address);
    return true;
}

// The list is replaced only when every item parses, so a bad value leaves the earlier list as it
// was. An empty item, such as one after a trailing comma, fails.
bool Parse_Cidr_List(const char* text, std::vector<Cidr>& list)
{
    std::vector<Cidr> parsed;
    std::string_view rest(text);
    while (true) {
        const auto comma = rest.find(',');
        const std::string_view item = Trim(rest.substr(0, comma));
        Cidr cidr;
        if (!Parse_Cidr(item, cidr)) {
            return false;
        }
        parsed.push_back(cidr);
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    list = std::move(parsed);
    return true;
}

bool Peer_Allowed(const std::vector<Cidr>& allow, const sockaddr_storage& peer)
{
    std::array<std::uint8_t, 16> bytes{};
    int family = peer.ss_family;
    if (family == AF_INET) {
        sockaddr_in a4{};
        std::memcpy(&a4, &peer, sizeof a4);
        std::memcpy(bytes.data(), &a4.sin_addr, 4);
    } else if (family == AF_INET6) {
        sockaddr_in6 a6{};
        std::memcpy(&a6, &peer, sizeof a6);
        if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
            // An IPv4 client of a dual-stack socket: judge it as IPv4.
            family = AF_INET;
            std::memcpy(bytes.data(), &a6.sin6_addr.s6_addr[12], 4);
        } else {
            std::memcpy(bytes.data(), &a6.sin6_addr, 16);
        }
    } else {
        return false;
    }
    return std::any_of(allow.begin(), allow.end(), [&](const Cidr& cidr) {
        return cidr.family == family && Prefix_Matches(bytes.data(), cidr);
    });
}

// IPv4 is written "host:port"; anything else is bracketed, and an unknown family gives "[?]:0".
std::string Address_Text(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        sockaddr_in a4{};
        std::memcpy(&a4, &address, sizeof a4);
        inet_ntop(AF_INET, &a4.sin_addr, host, sizeof host);
        port = ntohs(a4.sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        sockaddr_in6 a6{};
        std::memcpy(&a6, &address, sizeof a6);
        inet_ntop(AF_INET6, &a6.sin6_addr, host, sizeof host);
        port = ntohs(a6.sin6_port);
    }
    std::string text = "[";
    text += host;
    text += "]:";
    text += std::to_string(port);
    return text;
}

namespace {

// "not EXPECTED: 'VALUE'": how this section refuses a value.
ini::Problem Unless(bool good, const char* expected, std::string_view value)
{
    if (good) {
        return std::nullopt;
    }
    return std::string("not ") + expected + ": " + ini::Quoted(value);
}

// Each row's lambda parses into the config and returns the problem, if any; the parsers need a
// NUL-terminated copy of the view.
constexpr ini::Key_Row<Modbus_Config> MODBUS_KEYS[] = {
    {"listen",
     [](Modbus_Config& c, std::string_view v) {
         return Unless(Parse_Listen(std::string(v).c_str(), c.listen, c.listen_length),
                       "ADDRESS:PORT (IPv4) or [ADDRESS]:PORT (IPv6)", v);
     }},
    {"allow",
     [](Modbus_Config& c, std::string_view v) {
         return Unless(Parse_Cidr_List(std::string(v).c_str(), c.allow),
                       "comma-separated networks such as 127.0.0.0/8 or ::1/128, without host bits",
                       v);
     }},
    {"max_clients",
     [](Modbus_Config& c, std::string_view v) {
         return Unless(Parse_Int(v, 1, 64, c.max_clients), "a number from 1 to 64", v);
     }},
    {"idle_timeout_ms",
     [](Modbus_Config& c, std::string_view v) {
         return Unless(Parse_Int(v, 100, 3600000, c.idle_timeout_ms),
                       "a number from 100 to 3600000", v);
     }},
    {"watchdog_ms",
     [](Modbus_Config& c, std::string_view v) {
         const std::optional<int> ms =
             v.size() > 9 ? std::nullopt : ini::Off_Or_Number(v, 10, 3600000);
         // On a refused value watchdog_ms keeps what it had.
         c.watchdog_ms = ms.value_or(c.watchdog_ms);
         return Unless(ms.has_value(), "0 (off) or a number from 10 to 3600000", v);
     }},
};

} // namespace

std::span<const ini::Key_Row<Modbus_Config>> Modbus_Keys()
{
    return MODBUS_KEYS;
}

ini::Problem Safe_Into(Safe_Level& field, std::string_view value)
{
    const std::optional<Safe_Level> level = Parse_Safe_Level(value);
    if (!level) {
        return "not 0, 1 or hold: " + ini::Quoted(value);
    }
    field = *level;
    return std::nullopt;
}

// A missing section passes untouched. The literal default list always parses, so its result is not
// checked.
bool Finish_Modbus_Config(Modbus_Config& config, std::string& error)
{
    if (!config.enabled) {
        return true;
    }
    if (config.listen_length == 0) {
        error = "[modbus] needs listen = ADDRESS:PORT";
        return false;
    }
    if (config.allow.empty()) {
        Parse_Cidr_List("127.0.0.0/8, ::1/128", config.allow);
    }
    return true;
}

} // namespace zr4::didod
