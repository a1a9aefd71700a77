// zr4-dido-mqtt's configuration: INI read with inih, one [mqtt] section, the
// daemon's rules (an error names its line; a file with an error changes
// nothing). zr4-dido-mqtt(8) lists the keys.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "ini_file.h"

namespace zr4::mqtt {

constexpr const char* DEFAULT_CONFIG = "/etc/zr4-dido/zr4-dido-mqtt.conf";

struct Bridge_Config {
    std::string host; // of `broker = HOST:PORT`; an IPv6 address without brackets
    int port = 0;
    std::string board;        // [a-z0-9_-]{1,32}
    std::string client_id;    // default zr4dido-<board>
    std::string topic_prefix; // default zr4dido/<board>
    std::string username;     // "" for none
    std::string password_file;
    std::string password; // read from password_file
    std::string tls_ca;   // "" for a plain connection
    std::string tls_cert;
    std::string tls_key;
    int keepalive_s = 30;
    int qos = 1;
    bool discovery = true;
    std::string discovery_prefix = "homeassistant";
    std::string panel_url; // zr4-dido-web's address, for discovery; "" for none
    bool read_only = false;
    std::string socket; // the daemon's
    int lease_ms = 0;   // 0: no lease

    // The line of each key given ("mqtt/broker"), for messages about it.
    std::map<std::string, int> lines;
    int Line_Of(const char* key) const;

    // What needs a new broker connection to change.
    bool Same_Link(const Bridge_Config& other) const;
};

using ini::Config_Error;

// Reads a configuration; `host_name` gives the default board. The first
// error (lowest line) if the file is not sound; `config` is untouched then.
std::optional<Config_Error> Parse_Config(std::FILE* in, const std::string& host_name,
                                         Bridge_Config& config);

// The file at `path`; on error `config` is untouched and `message` is
// "PATH:LINE: message" (or "PATH: message").
bool Load_Config(const std::string& path, Bridge_Config& config, std::string& message);

// A warning when the configuration's password_file can be read by every
// user of the machine; "" when it cannot (or there is none).
std::string Password_File_Warning(const Bridge_Config& config);

// A board name: 1 to 32 of a-z 0-9 _ -.
bool Valid_Board(const std::string& board);

// The default board from a host name: up to the first dot, lower case; ""
// when that is no board name.
std::string Board_From_Host(const std::string& host_name);

} // namespace zr4::mqtt
