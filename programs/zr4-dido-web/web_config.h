// zr4-dido-web's configuration file: INI, read with inih under the daemon's
// rules (unknown sections and keys, a key given twice and a bad value are
// errors naming their line).
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace zr4::web {

constexpr const char* DEFAULT_CONFIG = "/etc/zr4-dido/zr4-dido-web.conf";

struct Listen_Address {
    std::string host = "127.0.0.1"; // an IPv4 or IPv6 address, without brackets
    int port = 8080;                // 0: any free port (the log says which)
    bool ipv6 = false;
};

struct Web_Config {
    Listen_Address listen;
    std::string socket = "/run/zr4-dido/zr4-didod.sock";
    bool read_only = false;
    std::string users_file; // "": no authentication
    std::string tls_cert;
    std::string tls_key;
    bool insecure = false;
    int max_connections = 64;
    int max_event_clients = 56;
    // With a lease the daemon drives the outputs to their safe levels when
    // this server dies or hangs for this long; 0: no lease.
    int lease_ms = 0;
};

// "127.0.0.1:8080", "[::1]:8080": the address, or nullopt.
std::optional<Listen_Address> Parse_Listen(const std::string& text);

// 127.0.0.0/8 and ::1.
bool Is_Loopback(const Listen_Address& address);

// Reads a configuration from `in`; on error the line (0: the file as a
// whole) and what is wrong, and `config` is untouched.
bool Parse_Web_Config(std::FILE* in, Web_Config& config, int& line, std::string& error);

// Reads the file at `path`; on error "PATH:LINE: message".
bool Load_Web_Config(const std::string& path, Web_Config& config, std::string& error);

} // namespace zr4::web
