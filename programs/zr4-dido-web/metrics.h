// /metrics: the Prometheus text exposition format (version 0.0.4) of the
// daemon's `status` reply and of the web server's own counters.
#pragma once

#include <cstdint>
#include <string>

#include "json_fields.h"
#include "protocol.h"

namespace zr4::web {

struct Web_Counters {
    std::uint64_t event_clients = 0;         // connected to /api/events now
    std::uint64_t event_clients_dropped = 0; // dropped for not keeping up
    std::uint64_t requests = 0;              // HTTP requests answered
};

// `status` is the daemon's reply, or null when the daemon is not there
// (zr4dido_up 0 and nothing of the daemon's).
std::string Format_Metrics(const protocol::Json& status, const Web_Counters& web);

// A label value as the format wants it: backslash, quote and line break escaped.
std::string Label_Value(const std::string& text);

} // namespace zr4::web
