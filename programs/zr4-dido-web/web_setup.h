// What zr4-dido-web reads from its files, at the start and again on SIGHUP:
// the configuration and the users file it names. A reload takes what it
// can while running (users, read_only, server_names, request_timeout_s,
// max_event_clients, insecure); the rest is used from the next start.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "users.h"
#include "web_config.h"

namespace zr4::web {

struct Web_Setup {
    Web_Config config;
    std::shared_ptr<const Users> users; // null: no authentication
};

// Reads the configuration at `path` and its users file; false and the
// first problem ("PATH:LINE: message") when either is not sound.
bool Load_Web_Setup(const std::string& path, Web_Setup& setup, std::string& error);

// The keys whose change from `running` to `fresh` takes a restart: the
// address, the daemon's socket and lease, TLS, max_connections, and
// whether there is a users file at all.
std::vector<std::string> Restart_Keys(const Web_Config& running, const Web_Config& fresh);

} // namespace zr4::web
