// The rules every socket request is checked by, for the request handlers
// (request_handlers.cpp, write_requests.cpp): fields and their ranges, pins
// as a request names them, refusals (thrown, answered as an error reply)
// and the board lock's turn of a write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "request_handlers.h"

namespace zr4::didod::request {

// A request that gets an error reply.
struct Refusal {
    const char* code;
    std::string message;
};

[[noreturn]] void Refuse(const char* code, std::string message);

// {"ok":true}
Json Ok();

const Json* Field(const Json& request, const char* name);
// An optional whole number within [low, high].
std::optional<std::int64_t> Number_Field(const Json& request, const char* name, std::int64_t low,
                                         std::int64_t high);
std::optional<std::string> Text_Field(const Json& request, const char* name);
const Json& Array_Field(const Json& request, const char* name);

std::uint8_t Bit(int index);

// Whether a valid write may be made now: false while it waits for the
// board lock's turn; refused once it has waited too long.
bool Turn_Held(Request_Context& context);

// A pin as a request names it: its number or a configured name.
int Resolve_Pin(const Json& value, const Service& service);
// The index of the pin a request names in its "pin" field; refused
// ("no pin") without one.
int Pin_Field(const Json& request, const Service& service);

// The write requests (write_requests.cpp): each returns its reply, or null
// when the write waits for its turn (then held by the context).
Json Set(Request_Context& context, const Json& request, Millis now);
Json Mode(Request_Context& context, const Json& request, Millis now);
Json Pulse(Request_Context& context, const Json& request, Millis now);

} // namespace zr4::didod::request
