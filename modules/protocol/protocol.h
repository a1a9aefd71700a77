// The vocabulary of zr4-didod's socket, shared by the daemon and every
// client: pin numbers and names, directions, edges, the limits of the
// protocol and the words of its JSON messages. One request or reply per
// line, each a JSON object; zr4-didod(8) describes the protocol.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clock.h"
#include "number.h"
#include "pins.h"

namespace zr4::protocol {

using Json = nlohmann::ordered_json;

constexpr const char* DEFAULT_CONFIG = "/etc/zr4-dido/zr4-didod.conf";
constexpr const char* DEFAULT_SOCKET = "/run/zr4-dido/zr4-didod.sock";

// Longest request line, its line break not counted.
constexpr std::size_t MAX_REQUEST = 4096;
// Clients served at once; one more is told so and closed.
constexpr int MAX_CLIENTS = 64;
// Lines queued for a client the kernel takes no more from; one more and
// the client is dropped.
constexpr std::size_t MAX_QUEUED_LINES = 256;
// A pulse lasts 1 ms to an hour; a lease 100 ms to an hour (0 ends it).
constexpr std::int64_t MAX_PULSE_MS = 3600000;
constexpr std::int64_t MIN_LEASE_MS = 100;
constexpr std::int64_t MAX_LEASE_MS = 3600000;
// A client's write waits at most this long for the board lock's turn (held
// by another program meanwhile); then it is dropped, nothing written, and
// answered busy_board. Clients wait longer than this for a reply.
constexpr std::int64_t MAX_WRITE_WAIT_MS = 4000;
// How long a client waits for the reply to any request but `wait`: well over
// the time a write may wait for the board lock (and one queued behind it), so
// a write the daemon gives up on is answered (busy_board); a daemon silent
// for longer is taken for hung.
constexpr std::int64_t REPLY_TIMEOUT_MS = 10000;
static_assert(REPLY_TIMEOUT_MS >= 2 * MAX_WRITE_WAIT_MS);
// The Modbus exception codes `status` counts, in the order it lists them.
constexpr const char* MODBUS_EXCEPTION_CODES[] = {"01", "02", "03", "04", "0B"};

// Pin names: [a-z0-9_-]{1,32}, not all digits (that would read as a pin
// number) and not starting with '-' (that would read as an option).
constexpr std::size_t MAX_NAME = 32;
bool Valid_Pin_Name(std::string_view name);

// The names of the configuration; "" for a pin without one. Also the
// device classes (below), "" for a pin without one.
using Pin_Names = std::array<std::string, pins::PIN_COUNT>;

// Home Assistant's device classes a pin may be given (`device_class` of
// its section), as a binary_sensor while it is an input and as a switch
// while it is an output.
bool Input_Device_Class(std::string_view word);
bool Output_Device_Class(std::string_view word);

// Pins travel as their board numbers (1-4, 11-14) and are written as two
// digits ("01"); inside a program they are indexes (0-7). From the pin
// table (pin_table.h) and common's pins.h:
using common::Text_Of_Index;  // 0 -> "01"
using common::Text_Of_Number; // 1 -> "01"
using pins::Index_Of_Number;  // 11 -> 4, -1 for no pin
using pins::Number_Of_Index;  // 4 -> 11, -1 for no pin

// "1", "01", "11": the pin's index (0-7), or -1.
int Index_Of_Text(std::string_view text);

// A pin named by its number or by a configured name: the index, or -1.
int Find_Pin(std::string_view text, const Pin_Names& names);

constexpr const char* Direction_Word(int input)
{
    return input != 0 ? "in" : "out";
}

enum class Edge_Kind : std::uint8_t { rising, falling, both };
const char* Edge_Word(Edge_Kind kind);
std::optional<Edge_Kind> Parse_Edge(std::string_view word);

// What `wait` waits for.
enum class Condition : std::uint8_t { rising, falling, high, low };
const char* Condition_Word(Condition condition);
std::optional<Condition> Parse_Condition(std::string_view word);

// Whole decimal numbers within [low, high], nothing around them.
using common::Parse_Number;

using common::Millis;
using common::Monotonic_Ms;

// "SECONDS.NANOSECONDS" with nine digits after the point.
std::string Format_Time(std::int64_t seconds, long nanoseconds);

// JSON text as Parse_Json() found it.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Parsed_Json {
    Json value; // discarded (is_discarded()) when not JSON or a key repeats
    std::optional<std::string> duplicate_key; // the first key found twice
};

// `text` as JSON, refusing what the parser alone would take, the last value
// winning: an object that has a key twice, at any depth.
Parsed_Json Parse_Json(std::string_view text);

// The same instant as RFC 3339 in UTC with all nine digits of the
// nanoseconds: "2026-12-15T19:42:15.123456789Z". The one text form of an
// edge's time on every face (the socket, MQTT, the event stream).
std::string Rfc3339_Time(std::int64_t seconds, long nanoseconds);

// One line of the protocol: compact JSON, text that is not UTF-8 replaced,
// never an exception.
std::string To_Line(const Json& message);

// Words of the messages.
namespace key {
constexpr const char* CMD = "cmd";
constexpr const char* ID = "id";
constexpr const char* OK = "ok";
constexpr const char* ERROR = "error";
constexpr const char* CODE = "code";
constexpr const char* EVENT = "event";
constexpr const char* PINS = "pins";
constexpr const char* PIN = "pin";
constexpr const char* NAME = "name";
constexpr const char* DEVICE_CLASS = "device_class";
constexpr const char* DIRECTION = "direction";
constexpr const char* LEVEL = "level";
constexpr const char* EDGE = "edge";
constexpr const char* EDGES = "edges";
constexpr const char* COUNT = "count";
constexpr const char* SEC = "sec";
constexpr const char* NSEC = "nsec";
constexpr const char* TIME = "time";
constexpr const char* UNTIL = "until";
constexpr const char* TIMEOUT_MS = "timeout_ms";
constexpr const char* VERSION = "version";
constexpr const char* PID = "pid";
constexpr const char* UPTIME_MS = "uptime_ms";
constexpr const char* POLL_MS = "poll_ms";
constexpr const char* CLIENTS = "clients";
constexpr const char* MAX_CLIENTS = "max_clients";
constexpr const char* MS = "ms";
constexpr const char* POLLS = "polls";
constexpr const char* POLLS_FAILED = "polls_failed";
constexpr const char* POLL_LAST_US = "poll_last_us";
constexpr const char* POLL_TOTAL_US = "poll_total_us";
constexpr const char* LEASES = "leases";
constexpr const char* LEASE_TRIPS = "lease_trips";
constexpr const char* PULSES_PENDING = "pulses_pending";
constexpr const char* MODBUS = "modbus";
constexpr const char* ENABLED = "enabled";
constexpr const char* REQUESTS = "requests";
constexpr const char* EXCEPTIONS = "exceptions";
constexpr const char* WATCHDOG_TRIPS = "watchdog_trips";
constexpr const char* WATCHDOG_TRIPPED = "watchdog_tripped";
constexpr const char* PULSES = "pulses";
constexpr const char* FREQUENCY_HZ = "frequency_hz";
constexpr const char* HIGH_MS = "high_ms";
constexpr const char* LOW_MS = "low_ms";
constexpr const char* LATCHED = "latched";
constexpr const char* LATE_POLLS = "late_polls";
} // namespace key

namespace command {
constexpr const char* GET = "get";
constexpr const char* SET = "set";
constexpr const char* MODE = "mode";
constexpr const char* MON = "mon";
constexpr const char* WAIT = "wait";
constexpr const char* STATUS = "status";
constexpr const char* PULSE = "pulse";
constexpr const char* LEASE = "lease";
constexpr const char* PRESET = "preset";
constexpr const char* UNLATCH = "unlatch";
} // namespace command

// Values of "code" in error replies.
namespace error_code {
constexpr const char* BAD_REQUEST = "bad_request"; // not JSON, unknown command, bad field
constexpr const char* TOO_LONG = "too_long";       // line over MAX_REQUEST
constexpr const char* UNKNOWN_PIN = "unknown_pin";
constexpr const char* REFUSED = "refused"; // e.g. set or pulse of an input, a port failure
constexpr const char* TIMEOUT = "timeout"; // wait ran out of time
constexpr const char* BUSY = "busy";       // MAX_CLIENTS already connected
// A write whose turn for the board lock did not come within MAX_WRITE_WAIT_MS.
constexpr const char* BUSY_BOARD = "busy_board";
} // namespace error_code

} // namespace zr4::protocol
