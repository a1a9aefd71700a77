// zr4-dido-web's configuration file: INI, read with inih under the daemon's
// rules (unknown sections and keys, a key given twice and a bad value are
// errors naming their line).
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host_check.h"
#include "ini_file.h"

namespace zr4::web {

constexpr const char* DEFAULT_CONFIG = "/etc/zr4-dido/zr4-dido-web.conf";

using ini::Is_Loopback;
using ini::Listen_Address;
using ini::Parse_Listen;

struct Web_Config {
    Listen_Address listen{"127.0.0.1", 8080, false}; // port 0: the log says which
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
    // Names the server answers to besides its address (host_check.h).
    std::vector<Host_Name> server_names;
    // Seconds a connection has for each request (connection_guard.h).
    int request_timeout_s = 5;
};

// Reads a configuration from `in`; on error the line (0: the file as a
// whole) and what is wrong, and `config` is untouched.
bool Parse_Web_Config(std::FILE* in, Web_Config& config, int& line, std::string& error);

// Reads the file at `path`; on error "PATH:LINE: message".
bool Load_Web_Config(const std::string& path, Web_Config& config, std::string& error);

} // namespace zr4::web
