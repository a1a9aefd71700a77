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

std::optional<Listen_Address> Parse_Listen(const std::string& text)
{
    Listen_Address address;
    std::string host;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || text.compare(close, 2, "]:") != 0) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        address.ipv6 = true;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned char bytes[sizeof(in6_addr)];
    if (inet_pton(address.ipv6 ? AF_INET6 : AF_INET, host.c_str(), bytes) != 1) {
        return std::nullopt;
    }
    const std::optional<long> number = protocol::Parse_Number(port, 0, 65535);
    if (!number || port.empty() || port.front() == ' ' || port.front() == '+' ||
        port.front() == '-') {
        return std::nullopt;
    }
    address.host = host;
    address.port = static_cast<int>(*number);
    return address;
}

bool Is_Loopback(const Listen_Address& address)
{
    if (address.ipv6) {
        in6_addr bytes{};
        return inet_pton(AF_INET6, address.host.c_str(), &bytes) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&bytes);
    }
    in_addr bytes{};
    return inet_pton(AF_INET, address.host.c_str(), &bytes) == 1 &&
           (ntohl(bytes.s_addr) >> 24) == 127;
}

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
