// The requests every client of zr4-didod builds, written once: zr4-didoctl,
// the bridge and the web server call these rather than spelling the JSON
// themselves. A pin is given as the client has it: its board number
// (Pin_Number) or the text the user typed (a number or a configured name),
// which the daemon resolves. The builders check nothing: the daemon owns
// the limits and answers bad_request, which each face maps to its own way
// of saying so.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol.h"

namespace zr4::protocol::request {

// A pin in a request: the board's number (1-4, 11-14) or text as typed.
using Pin = std::variant<int, std::string>;

struct Level_Entry {
    Pin pin;
    int level = 0;
};
struct Mode_Entry {
    Pin pin;
    const char* direction = "in"; // "in" or "out"
    std::optional<int> level;     // for "out": the level to drive first
};

// {"cmd":"get"|"mon"|"status"[,"pins":[...]]}: no pins, all of them.
Json Get(const std::vector<Pin>& pins = {});
Json Mon(const std::vector<Pin>& pins = {});
Json Status();

Json Set(const std::vector<Level_Entry>& entries);
Json Set(const Pin& pin, int level);
Json Mode(const std::vector<Mode_Entry>& entries);
Json Pulse(const Pin& pin, int level, std::int64_t ms);
Json Wait(const Pin& pin, std::string_view until);
// The pin's pulse counter set to `pulses` (0 clears it).
Json Preset(const Pin& pin, std::int64_t pulses);
// ms 0 ends the lease.
Json Lease(std::int64_t ms);
// Clears an input's latch.
Json Unlatch(const Pin& pin);

// The same request with "id" added.
Json With_Id(Json request, long id);

} // namespace zr4::protocol::request
