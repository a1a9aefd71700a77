// zr4-dido-web's HTTP API as plain functions, with no server and no
// connection: which route a request takes, the daemon request a write asks
// for (or the response refusing it), and the HTTP response a daemon reply
// makes. web_server.cpp carries their results over libmicrohttpd; the unit
// tests call them directly.
//
// The API checks the shape of a write's body (the JSON it takes, each
// field's type); the limits of what a request may ask are the daemon's,
// and its error codes become HTTP statuses here (Status_Of).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_fields.h"
#include "metrics.h"
#include "protocol.h"

namespace zr4::web {

using protocol::Json;

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// Longest request body: a write is a few dozen bytes.
constexpr std::size_t MAX_BODY = 4096;
constexpr const char* NO_DAEMON_MESSAGE = "zr4-didod is not running (or not reachable)";

// Headers on every response: nothing is cached, sniffed, framed or told
// where the user came from; the panel's script and style come from here
// alone. No CORS headers: other sites get no access to the API.
constexpr std::pair<const char*, const char*> COMMON_HEADERS[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
};

// The panel's files, built into the program (panel_assets.cpp).
struct Asset {
    const char* path;
    const char* content_type;
    const char* body;
};
extern const Asset PANEL_ASSETS[];
extern const std::size_t PANEL_ASSET_COUNT;

// A response as it goes out (COMMON_HEADERS besides `headers`).
struct Response {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// {"error":MESSAGE} with `status`.
Response Error_Response(unsigned status, const std::string& message);
std::string Error_Body(const std::string& message);

// Where a request goes by its URL and method.
enum class Target {
    write,   // POST /api/pins/NN
    events,  // GET /api/events
    pins,    // GET or HEAD /api/pins
    metrics, // GET or HEAD /metrics
    asset,   // GET or HEAD a file of the panel
    refused, // 404 or 405: `refusal`
};
struct Route {
    Target target = Target::refused;
    std::string pin_text;         // write: what follows /api/pins/
    const Asset* asset = nullptr; // asset
    Response refusal;             // refused
};
Route Route_Of(std::string_view url, std::string_view method, std::span<const Asset> assets);

// A write as it came: its headers, the body, and the server's settings.
struct Write_Input {
    std::string pin_text;     // from the URL
    std::string origin;       // Origin header, "" when none
    std::string host;         // Host header
    std::string content_type; // Content-Type header
    std::string body;
    bool too_large = false; // the body was over MAX_BODY
    bool tls = false;
    bool read_only = false;
};
// The daemon request a write asks for, and its pin's board number; or the
// response refusing it. (Json's move is noexcept in fact.)
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Write_Plan {
    Json command;
    int pin = 0;
    std::optional<Response> refusal;
};
Write_Plan Plan_Write(const Write_Input& input);

// The HTTP status of a daemon's error reply.
unsigned Status_Of(const Json& reply);

// A status reply's pins as the API gives them: {"pins":[{pin, name,
// direction, level, edges[, pulses][, frequency_hz, high_ms, low_ms,
// latched]}, ...]}, each measure only as the daemon gives it.
Json Api_Pins(const Json& status);

// GET /api/pins from the daemon's status reply.
Response Pins_Response(const Json& status);
// GET /metrics from the daemon's status reply (an error reply: the daemon
// is not there) and the server's counters.
Response Metrics_Response(const Json& status, const Web_Counters& counters);
// A write from the replies to its command and to the status sent behind it:
// the pin's new state, or the first error.
Response Write_Response(const Json& command_reply, const Json& status_reply, int pin);

// One event of /api/events.
std::string Sse(const char* event, const Json& data);

} // namespace zr4::web
