/*
 * Reads zr4-dido-web's INI configuration into a Web_Config. WEB_KEYS maps each key of the one
 * section, [web], to a setter that checks the text, stores it and returns nothing, or returns a
 * message saying what is wrong. Parse_Web_Config passes that table to ini::Parse_File with
 * repeated keys allowed, and then runs Check_Together on the finished result, because some rules
 * span several keys. Load_Web_Config opens the path and feeds the stream to Parse_Web_Config,
 * carrying its line and message out as an ini::Config_Error.
 */
#include "web_config.h"

#include <sys/un.h>

#include "key_table.h"
#include "protocol.h"

namespace zr4::web {

namespace {

// Length limit for the users file and TLS paths.
constexpr std::size_t MAX_PATH = 4000;
// Upper bound, in seconds, for request_timeout_s.
constexpr long MAX_REQUEST_TIMEOUT_S = 60;

constexpr ini::Key_Row<Web_Config> WEB_KEYS[] = {
    {"listen",
     [](Web_Config& c, std::string_view v) -> std::optional<std::string> {
         const std::optional<Listen_Address> address = Parse_Listen(v);
         if (!address) {
             return "not ADDRESS:PORT ([ADDRESS]:PORT for IPv6): " + ini::Quoted(v);
         }
         c.listen = *address;
         return std::nullopt;
     }},
    {"socket",
     [](Web_Config& c, std::string_view v) {
         // The socket path has to fit sockaddr_un::sun_path with room for its terminating NUL, so
         // the limit is one less than the array size.
         return ini::Path_Into(c.socket, v, sizeof(sockaddr_un::sun_path) - 1);
     }},
    {"read_only", [](Web_Config& c,
                     std::string_view v) { return ini::Switch_Into(c.read_only, v, "yes", "no"); }},
    {"users_file",
     [](Web_Config& c, std::string_view v) { return ini::Path_Into(c.users_file, v, MAX_PATH); }},
    {"tls_cert",
     [](Web_Config& c, std::string_view v) { return ini::Path_Into(c.tls_cert, v, MAX_PATH); }},
    {"tls_key",
     [](Web_Config& c, std::string_view v) { return ini::Path_Into(c.tls_key, v, MAX_PATH); }},
    {"insecure", [](Web_Config& c,
                    std::string_view v) { return ini::Switch_Into(c.insecure, v, "yes", "no"); }},
    {"max_connections",
     [](Web_Config& c, std::string_view v) {
         return ini::Number_Into(c.max_connections, v, 1, 1000);
     }},
    {"lease_ms",
     [](Web_Config& c, std::string_view v) -> std::optional<std::string> {
         // A value of 0 turns the lease off. Any other value must lie within the protocol's
         // MIN_LEASE_MS..MAX_LEASE_MS range.
         const std::optional<int> number =
             ini::Off_Or_Number(v, protocol::MIN_LEASE_MS, protocol::MAX_LEASE_MS);
         if (!number) {
             return "0 or a whole number from " + std::to_string(protocol::MIN_LEASE_MS) + " to " +
                    std::to_string(protocol::MAX_LEASE_MS) + ": " + ini::Quoted(v);
         }
         c.lease_ms = *number;
         return std::nullopt;
     }},
    {"max_event_clients",
     [](Web_Config& c, std::string_view v) {
         // May be at most 1000 on its own. Check_Together also keeps it below max_connections.
         return ini::Number_Into(c.max_event_clients, v, 1, 1000);
     }},
    {"server_names",
     [](Web_Config& c, std::string_view v) { return Parse_Server_Names(v, c.server_names); }},
    {"request_timeout_s",
     [](Web_Config& c, std::string_view v) {
         return ini::Number_Into(c.request_timeout_s, v, 1, MAX_REQUEST_TIMEOUT_S);
     }},
};

// What no single key can say.
std::optional<std::string> Check_Together(const Web_Config& c)
{
    // Both must be set, or both must be empty. A certificate without its key is refused, and so is
    // a key without its certificate.
    if (c.tls_cert.empty() != c.tls_key.empty()) {
        return "tls_cert and tls_key go together";
    }
    // With the defaults of 56 and 64, event streams can hold at most 56 connections, which leaves
    // 8 for page loads and API calls. A setting of 64 and 64 fails here.
    if (c.max_event_clients >= c.max_connections) {
        return "max_event_clients must be below max_connections, so that the panel still loads";
    }
    // Authentication and TLS are required only off loopback and only without insecure = yes. On
    // loopback, neither file is required.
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
    // Built once, on the first call, and reused on every later parse.
    static const ini::Section<Web_Config> SECTIONS[] = {
        ini::Section_Of<Web_Config>({"web"}, WEB_KEYS)};
    ini::File_Rules rules;
    // A key given more than once is not an error under these rules.
    rules.repeats = ini::Repeats::allowed;
    const std::optional<ini::Config_Error> problem = ini::Parse_File<Web_Config>(
        in, rules, SECTIONS, config, [](ini::Read_Log& log, const Web_Config& c) {
            if (std::optional<std::string> together = Check_Together(c)) {
                log.Fail(0, *together);
            }
        });
    // Only on failure are the caller's line and error written.
    if (problem) {
        line = problem->line;
        error = problem->message;
        return false;
    }
    return true;
}

bool Load_Web_Config(const std::string& path, Web_Config& config, std::string& error)
{
    return ini::Load_File(path, error,
                          [&config](std::FILE* in) -> std::optional<ini::Config_Error> {
                              // Parse_Web_Config fills these only when it fails. On success the
                              // empty problem is discarded.
                              ini::Config_Error problem;
                              if (Parse_Web_Config(in, config, problem.line, problem.message)) {
                                  return std::nullopt;
                              }
                              return problem;
                          });
}

} // namespace zr4::web
