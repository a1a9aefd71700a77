#include "web_config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <sys/un.h>

#include <ini.h>

#include "ini_file.h"
#include "protocol.h"

namespace zr4::web {

namespace {

using Key_Handler = std::optional<std::string> (*)(Web_Config& config, const std::string& value);

struct Key_Rule {
    const char* key;
    Key_Handler apply;
};

constexpr std::size_t MAX_PATH = 4000;
constexpr long MAX_REQUEST_TIMEOUT_S = 60;

constexpr Key_Rule WEB_KEYS[] = {
    {"listen",
     [](Web_Config& c, const std::string& v) -> std::optional<std::string> {
         const std::optional<Listen_Address> address = Parse_Listen(v);
         if (!address) {
             return "not ADDRESS:PORT ([ADDRESS]:PORT for IPv6): " + ini::Quoted(v);
         }
         c.listen = *address;
         return std::nullopt;
     }},
    {"socket",
     [](Web_Config& c, const std::string& v) {
         return ini::Path_Into(c.socket, v, sizeof(sockaddr_un::sun_path) - 1);
     }},
    {"read_only",
     [](Web_Config& c, const std::string& v) {
         return ini::Switch_Into(c.read_only, v, "yes", "no");
     }},
    {"users_file",
     [](Web_Config& c, const std::string& v) { return ini::Path_Into(c.users_file, v, MAX_PATH); }},
    {"tls_cert",
     [](Web_Config& c, const std::string& v) { return ini::Path_Into(c.tls_cert, v, MAX_PATH); }},
    {"tls_key",
     [](Web_Config& c, const std::string& v) { return ini::Path_Into(c.tls_key, v, MAX_PATH); }},
    {"insecure", [](Web_Config& c,
                    const std::string& v) { return ini::Switch_Into(c.insecure, v, "yes", "no"); }},
    {"max_connections",
     [](Web_Config& c, const std::string& v) {
         return ini::Number_Into(c.max_connections, v, 1, 1000);
     }},
    {"lease_ms",
     [](Web_Config& c, const std::string& v) -> std::optional<std::string> {
         const std::optional<long> number = protocol::Parse_Number(v, 0, protocol::MAX_LEASE_MS);
         if (!number || (*number != 0 && *number < protocol::MIN_LEASE_MS)) {
             return "0 or a whole number from " + std::to_string(protocol::MIN_LEASE_MS) + " to " +
                    std::to_string(protocol::MAX_LEASE_MS) + ": " + ini::Quoted(v);
         }
         c.lease_ms = static_cast<int>(*number);
         return std::nullopt;
     }},
    {"max_event_clients",
     [](Web_Config& c, const std::string& v) {
         return ini::Number_Into(c.max_event_clients, v, 1, 1000);
     }},
    {"server_names",
     [](Web_Config& c, const std::string& v) { return Parse_Server_Names(v, c.server_names); }},
    {"request_timeout_s",
     [](Web_Config& c, const std::string& v) {
         return ini::Number_Into(c.request_timeout_s, v, 1, MAX_REQUEST_TIMEOUT_S);
     }},
};

struct Parse_State {
    Web_Config config;
    std::string error;
    std::map<std::string, bool> given;
    bool section_seen = false;
};

int On_Key(void* user, const char* section, const char* key, const char* value)
{
    auto& state = *static_cast<Parse_State*>(user);
    if (std::strcmp(section, "web") != 0) {
        state.error = std::string("unknown section [") + section + "]";
        return 0;
    }
    for (const Key_Rule& rule : WEB_KEYS) {
        if (std::strcmp(key, rule.key) != 0) {
            continue;
        }
        if (state.given[key]) {
            state.error = std::string("'") + key + "' given twice in [web]";
            return 0;
        }
        state.given[key] = true;
        if (std::optional<std::string> problem = rule.apply(state.config, value)) {
            state.error = std::string(key) + ": " + *problem;
            return 0;
        }
        return 1;
    }
    state.error = std::string("unknown key '") + key + "' in [web]";
    return 0;
}

// What no single key can say.
std::optional<std::string> Check_Together(const Web_Config& c)
{
    if (c.tls_cert.empty() != c.tls_key.empty()) {
        return "tls_cert and tls_key go together";
    }
    if (c.max_event_clients >= c.max_connections) {
        return "max_event_clients must be below max_connections, so that the panel still loads";
    }
    if (!Is_Loopback(c.listen) && !c.insecure) {
        if (c.users_file.empty()) {
            return "listen on a non-loopback address needs users_file (or insecure = yes)";
        }
        if (c.tls_cert.empty()) {
            return "listen on a non-loopback address with users_file needs tls_cert and tls_key "
                   "(or insecure = yes): passwords would cross the network in clear";
        }
    }
    return std::nullopt;
}

} // namespace

bool Parse_Web_Config(std::FILE* in, Web_Config& config, int& line, std::string& error)
{
    Parse_State state;
    // inih stops at the first line a handler refuses and returns its number.
    line = ini_parse_file(in, &On_Key, &state);
    if (line < 0) {
        line = 0;
        error = "cannot be read";
        return false;
    }
    if (line > 0) {
        error = state.error.empty() ? "expected [section] or key = value" : state.error;
        return false;
    }
    if (std::ferror(in) != 0) {
        error = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    if (std::optional<std::string> problem = Check_Together(state.config)) {
        error = *problem;
        return false;
    }
    config = std::move(state.config);
    return true;
}

bool Load_Web_Config(const std::string& path, Web_Config& config, std::string& error)
{
    const ini::File in = ini::Open_Config(path, error);
    if (!in) {
        return false;
    }
    ini::Config_Error problem;
    if (!Parse_Web_Config(in.get(), config, problem.line, problem.message)) {
        error = ini::Format_Error(path, problem);
        return false;
    }
    return true;
}

} // namespace zr4::web
