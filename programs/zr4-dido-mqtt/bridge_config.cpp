/*
 * Reads the bridge's INI file. A key table maps each [mqtt] key to a checker that validates the
 * value and stores it in Bridge_Config, or returns a Problem text. Check_Together then applies the
 * rules that span keys and fills in defaults: the board from the host name, the client id, the
 * topic prefix and the socket. It also reads the password. Load_Config supplies the host name,
 * while the ini module's Parse_File and Load_File drive the reading. Same_Link and
 * Password_File_Warning serve Bridge's reload and start.
 */
#include "bridge_config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "key_table.h"
#include "protocol.h"

namespace zr4::mqtt {

namespace zp = zr4::protocol;

namespace {

using ini::Number_Into;
using ini::Problem;
using ini::Quoted;
using ini::Switch_Into;

// A file the bridge reads at start: absolute, and readable now, so that
// --check-config finds what the start would.
Problem Readable_Into(std::string& field, std::string_view value)
{
    // "etc/ca.pem" is refused here, as is an empty value.
    if (value.empty() || value.front() != '/') {
        return "not an absolute path: " + Quoted(value);
    }
    const std::string path(value);
    // access() checks against the real user id, so the check matches the user running
    // --check-config.
    if (access(path.c_str(), R_OK) != 0) {
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    field = path;
    return std::nullopt;
}

// HOST:PORT, HOST an IPv6 address in brackets ("[::1]:1883").
Problem Broker_Into(Bridge_Config& c, std::string_view value)
{
    // The last colon splits host from port: "[::1]:1883" gives host "[::1]" and port "1883".
    const std::size_t colon = value.rfind(':');
    // A colon at 0 leaves an empty host, as in ":1883".
    if (colon == std::string_view::npos || colon == 0) {
        return "HOST:PORT: " + Quoted(value);
    }
    std::string_view host = value.substr(0, colon);
    if (host.front() == '[') {
        // "[]" (size 2) or "[::1" is refused.
        if (host.size() < 3 || host.back() != ']') {
            return "HOST:PORT: " + Quoted(value);
        }
        // "[::1]" becomes "::1", which is stored without brackets.
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return "an IPv6 address goes in brackets, [::1]:1883: " + Quoted(value);
    }
    if (host.find_first_of(" \t/") != std::string_view::npos) {
        return "not a host name or address: " + Quoted(host);
    }
    const std::optional<long> port = zp::Parse_Number(value.substr(colon + 1), 1, 65535);
    if (!port) {
        return "port from 1 to 65535: " + Quoted(value);
    }
    c.host = host;
    c.port = static_cast<int>(*port);
    return std::nullopt;
}

// A topic level or levels the bridge publishes under: no wildcard, no empty
// level, no leading '$' (the broker's own topics).
Problem Topic_Into(std::string& field, std::string_view value)
{
    // Refuses, for example, "/a", "a/", "a//b", "$SYS" and "a/#".
    if (value.empty() || value.front() == '/' || value.back() == '/' || value.front() == '$' ||
        value.find("//") != std::string_view::npos ||
        value.find_first_of("+#") != std::string_view::npos) {
        return "a topic without + # $, empty levels or a leading or trailing /: " + Quoted(value);
    }
    field = value;
    return std::nullopt;
}

Problem Text_Into(std::string& field, std::string_view value, const char* what)
{
    // The limit counts bytes, not characters.
    if (value.empty() || value.size() > 128 ||
        value.find_first_of(" \t") != std::string_view::npos) {
        return std::string(what) + " is 1 to 128 bytes without blanks: " + Quoted(value);
    }
    field = value;
    return std::nullopt;
}

// Each row pairs a key of [mqtt] with a setter that stores the value into the configuration and
// returns std::nullopt, or else returns the problem text.
constexpr ini::Key_Row<Bridge_Config> KEYS[] = {
    {"broker", [](Bridge_Config& c, std::string_view v) { return Broker_Into(c, v); }},
    {"client_id",
     [](Bridge_Config& c, std::string_view v) { return Text_Into(c.client_id, v, "client_id"); }},
    {"board",
     [](Bridge_Config& c, std::string_view v) -> Problem {
         if (!Valid_Board(std::string(v))) {
             return "a board is 1 to 32 of a-z 0-9 _ -: " + Quoted(v);
         }
         c.board = v;
         return std::nullopt;
     }},
    {"topic_prefix",
     [](Bridge_Config& c, std::string_view v) { return Topic_Into(c.topic_prefix, v); }},
    {"username",
     [](Bridge_Config& c, std::string_view v) { return Text_Into(c.username, v, "username"); }},
    {"password_file",
     [](Bridge_Config& c, std::string_view v) { return Readable_Into(c.password_file, v); }},
    {"tls_ca", [](Bridge_Config& c, std::string_view v) { return Readable_Into(c.tls_ca, v); }},
    {"tls_cert", [](Bridge_Config& c, std::string_view v) { return Readable_Into(c.tls_cert, v); }},
    {"tls_key", [](Bridge_Config& c, std::string_view v) { return Readable_Into(c.tls_key, v); }},
    {"keepalive_s",
     [](Bridge_Config& c, std::string_view v) { return Number_Into(c.keepalive_s, v, 5, 3600); }},
    {"qos", [](Bridge_Config& c, std::string_view v) { return Number_Into(c.qos, v, 0, 1); }},
    {"discovery",
     [](Bridge_Config& c, std::string_view v) { return Switch_Into(c.discovery, v, "on", "off"); }},
    {"discovery_prefix",
     [](Bridge_Config& c, std::string_view v) { return Topic_Into(c.discovery_prefix, v); }},
    {"panel_url",
     [](Bridge_Config& c, std::string_view v) -> Problem {
         const bool http = v.substr(0, 7) == "http://" && v.size() > 7;
         const bool https = v.substr(0, 8) == "https://" && v.size() > 8;
         // Any control byte, space or DEL counts as a blank.
         if ((!http && !https) || v.size() > 160 || std::any_of(v.begin(), v.end(), [](char ch) {
                 return static_cast<unsigned char>(ch) <= ' ' || ch == 0x7f;
             })) {
             return "an http:// or https:// address of at most 160 bytes without blanks: " +
                    Quoted(v);
         }
         c.panel_url = v;
         return std::nullopt;
     }},
    {"read_only",
     [](Bridge_Config& c, std::string_view v) { return Switch_Into(c.read_only, v, "yes", "no"); }},
    {"socket",
     [](Bridge_Config& c, std::string_view v) -> Problem {
         // 107 bytes plus the terminating NUL fill sockaddr_un's 108-byte sun_path on Linux.
         if (v.empty() || v.front() != '/' || v.size() > 107) {
             return "an absolute path of at most 107 bytes: " + Quoted(v);
         }
         c.socket = v;
         return std::nullopt;
     }},
    {"lease_ms",
     [](Bridge_Config& c, std::string_view v) -> Problem {
         const std::optional<int> ms = ini::Off_Or_Number(v, zp::MIN_LEASE_MS, zp::MAX_LEASE_MS);
         if (!ms) {
             return "0 (off) or from " + std::to_string(zp::MIN_LEASE_MS) + " to " +
                    std::to_string(zp::MAX_LEASE_MS) + ": " + Quoted(v);
         }
         c.lease_ms = *ms;
         return std::nullopt;
     }},
};

// What no single key can say.
void Check_Together(ini::Read_Log& log, Bridge_Config& c, const std::string& host_name)
{
    // Errors tied to no key are reported at the first [mqtt] header, or at 0 when there is none.
    const int first_section = log.headers.empty() ? 0 : log.headers.front().line;
    if (c.host.empty()) {
        log.Fail(first_section, "broker = HOST:PORT is required");
    }
    if (c.board.empty()) {
        // Host "Pi-4.local" gives board "pi-4".
        c.board = Board_From_Host(host_name);
        if (c.board.empty()) {
            log.Fail(first_section,
                     "the host name " + Quoted(host_name) + " is no board name: give board = ...");
        }
    }
    if (c.client_id.empty()) {
        // Board "pi-4" gives client id "zr4dido-pi-4" and topic prefix "zr4dido/pi-4".
        c.client_id = "zr4dido-" + c.board;
    }
    if (c.topic_prefix.empty()) {
        c.topic_prefix = "zr4dido/" + c.board;
    }
    if (c.tls_cert.empty() != c.tls_key.empty()) {
        // The error is placed at the line of whichever of the two was given.
        log.Fail(c.Line_Of(c.tls_cert.empty() ? "tls_key" : "tls_cert"),
                 "tls_cert and tls_key go together");
    }
    if (!c.tls_cert.empty() && c.tls_ca.empty()) {
        log.Fail(c.Line_Of("tls_cert"), "a client certificate needs tls_ca");
    }
    if (!c.password_file.empty() && c.username.empty()) {
        log.Fail(c.Line_Of("password_file"), "password_file needs username");
    }
    if (!c.password_file.empty()) {
        // Only the file's first line is taken as the password; an empty file or a failed read is
        // an error.
        std::ifstream file(c.password_file);
        if (!file || !std::getline(file, c.password)) {
            log.Fail(c.Line_Of("password_file"), "no password in " + c.password_file);
        }
    }
    if (c.socket.empty()) {
        c.socket = zp::DEFAULT_SOCKET;
    }
}

} // namespace

int Bridge_Config::Line_Of(const char* key) const
{
    // Lines are keyed "mqtt/<key>"; 0 means the key was not given.
    const auto found = lines.find(std::string("mqtt/") + key);
    return found == lines.end() ? 0 : found->second;
}

bool Bridge_Config::Same_Link(const Bridge_Config& o) const
{
    // discovery, panel_url, read_only, socket and lease_ms are left out: Reload applies those over
    // the same connection.
    return host == o.host && port == o.port && client_id == o.client_id &&
           topic_prefix == o.topic_prefix && username == o.username && password == o.password &&
           tls_ca == o.tls_ca && tls_cert == o.tls_cert && tls_key == o.tls_key &&
           keepalive_s == o.keepalive_s && qos == o.qos;
}

std::string Password_File_Warning(const Bridge_Config& config)
{
    struct stat status {};
    // "" also when stat fails or others have no read bit.
    if (config.password_file.empty() || stat(config.password_file.c_str(), &status) != 0 ||
        (status.st_mode & S_IROTH) == 0) {
        return "";
    }
    char mode[8];
    // A mode of 0644 prints as "0644"; the file-type bits are masked off.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777U));
    return "password_file " + config.password_file + " can be read by every user (mode " + mode +
           "): make it readable by the bridge alone (chmod o-r)";
}

bool Valid_Board(const std::string& board)
{
    return !board.empty() && board.size() <= 32 &&
           board.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") == std::string::npos;
}

std::string Board_From_Host(const std::string& host_name)
{
    // With no dot, find returns npos and the whole name is taken.
    std::string board = host_name.substr(0, host_name.find('.'));
    std::transform(board.begin(), board.end(), board.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return Valid_Board(board) ? board : "";
}

std::optional<Config_Error> Parse_Config(std::FILE* in, const std::string& host_name,
                                         Bridge_Config& config)
{
    static const ini::Section<Bridge_Config> SECTIONS[] = {
        ini::Section_Of<Bridge_Config>({"mqtt"}, KEYS)};
    ini::File_Rules rules;
    rules.syntax = "expected [mqtt] or key = value";
    rules.repeats = ini::Repeats::one_section;
    rules.twice_names_section = false;
    return ini::Parse_File<Bridge_Config>(in, rules, SECTIONS, config,
                                          [&host_name](ini::Read_Log& log, Bridge_Config& c) {
                                              // Copies the lines of the keys read so that Line_Of
                                              // can place later errors.
                                              c.lines = log.lines;
                                              if (log.headers.empty()) {
                                                  log.Fail(0, "no [mqtt] section");
                                                  return;
                                              }
                                              Check_Together(log, c, host_name);
                                          });
}

bool Load_Config(const std::string& path, Bridge_Config& config, std::string& message)
{
    // The zeroed buffer and the size less one keep the name NUL-terminated even when gethostname
    // truncates it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return ini::Load_File(path, message,
                          [&](std::FILE* in) { return Parse_Config(in, host, config); });
}

} // namespace zr4::mqtt
