// The [modbus] section of zr4-didod's configuration and the pins' `safe`
// key: the values, their defaults, and the section's rows (one a key), which
// the daemon's file reads through modules/ini's skeleton.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_table.h"

#include "safe_levels.h"
#include "zr4dido.h"

namespace zr4::didod {

// One entry of the allow list: an IPv4 or IPv6 network.
struct Cidr {
    int family = AF_INET;                 // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{}; // network address, first 4 for IPv4
    int prefix = 0;                       // 0-32 or 0-128
};

struct Modbus_Config {
    bool enabled = false; // the [modbus] section is present
    sockaddr_storage listen{};
    socklen_t listen_length = 0;
    std::vector<Cidr> allow;     // empty after parsing means the default below
    int max_clients = 16;        // 1-64
    int idle_timeout_ms = 10000; // 100-3600000
    int watchdog_ms = 0;         // 0 (off) or 10-3600000
};

// The rows of the [modbus] section.
std::span<const ini::Key_Row<Modbus_Config>> Modbus_Keys();

// A pin's `safe` key: 0, 1 or hold.
ini::Problem Safe_Into(Safe_Level& field, std::string_view value);

// Checks the section as a whole once the file is read (listen is required)
// and fills in the default allow list (loopback only).
bool Finish_Modbus_Config(Modbus_Config& config, std::string& error);

// Parsers of the single values, for the keys above and the tests.
bool Parse_Listen(const char* text, sockaddr_storage& address, socklen_t& length);
bool Parse_Cidr_List(const char* text, std::vector<Cidr>& list);

// Whether `peer` (IPv4, IPv6 or IPv4-mapped IPv6) lies in one of `allow`.
bool Peer_Allowed(const std::vector<Cidr>& allow, const sockaddr_storage& peer);

// "127.0.0.1:1502" or "[::1]:1502".
std::string Address_Text(const sockaddr_storage& address);

} // namespace zr4::didod
