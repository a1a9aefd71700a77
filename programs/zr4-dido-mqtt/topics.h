// What the bridge publishes and takes, as pure functions of the board's
// state: topic names, payloads, the Home Assistant discovery configs, and
// the reading of command payloads. zr4-dido-mqtt(8) lists them for users.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr4::mqtt {

// Topics under the prefix P; `pin` is the board's number (1..4, 11..14).
std::string Status_Topic(const std::string& prefix);                     // P/status
std::string Level_Topic(const std::string& prefix, int pin);             // P/NN
std::string Direction_Topic(const std::string& prefix, int pin);         // P/NN/direction
std::string Edges_Topic(const std::string& prefix, int pin);             // P/NN/edges
std::string Event_Topic(const std::string& prefix);                      // P/event
std::string Error_Topic(const std::string& prefix);                      // P/error
std::string Command_Filter(const std::string& prefix, const char* verb); // P/+/set

enum class Verb : std::uint8_t { set, pulse };
constexpr const char* SET = "set";
constexpr const char* PULSE = "pulse";

struct Command_Target {
    int pin = 0; // the board's number
    Verb verb = Verb::set;
};

// P/NN/set, P/NN/pulse: the pin and what to do; nullopt for another topic.
std::optional<Command_Target> Parse_Command_Topic(const std::string& prefix,
                                                  std::string_view topic);

// A set payload: 0/1, ON/OFF, on/off, true/false; nullopt otherwise.
std::optional<int> Parse_Level(std::string_view payload);

struct Pulse {
    int level = 1;
    long ms = 0;
};

// A pulse payload: {"level":L,"ms":N} (both keys) or a bare N (level 1).
// On error the reason is in `error`.
std::optional<Pulse> Parse_Pulse(std::string_view payload, std::string& error);

// One edge for P/event: {"pin":11,"name":"door","edge":"rising","level":1,
// "count":5,"time":"2026-12-15T10:04:05.120034567Z"}; name null without one,
// the time as the daemon's (protocol.h, Rfc3339_Time).
std::string Event_Payload(int pin, const std::string& name, const std::string& edge, int level,
                          std::uint64_t count, std::int64_t sec, long nsec);

// {"topic":...,"code":...,"error":...} for P/error.
std::string Error_Payload(std::string_view topic, std::string_view code, std::string_view error);

// Home Assistant discovery: a pin is a binary_sensor while it is an input
// and a switch while it is an output.
struct Discovery {
    std::string prefix;       // discovery_prefix
    std::string board;        // the board's name
    std::string topic_prefix; // P
    std::string version;      // the bridge's, for the device and origin blocks
    std::string panel_url;    // the device's configuration_url; "" for none
};
const char* Discovery_Component(bool output);
// DISCOVERY/<component>/zr4dido_<board>/NN/config
std::string Discovery_Topic(const Discovery& d, bool output, int pin);
// The retained config; `name` "" for a pin without one; `device_class` the
// daemon's for the pin, given only when it is one of the component's.
std::string Discovery_Payload(const Discovery& d, bool output, int pin, const std::string& name,
                              const std::string& device_class);

} // namespace zr4::mqtt
