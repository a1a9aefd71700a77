/*
 * Renders the daemon's status reply and the web server's own counters as Prometheus text.
 * Format_Metrics always writes zr4dido_up and the three web counters. Only when status is a JSON
 * object does it add the families from SCALARS, the modbus object and the per-pin families. Each
 * family is a HELP and TYPE header from Header, followed by lines from Sample whose values Number
 * formats. Fields are read by type, so a missing or mistyped field drops its scalar family, or
 * reads as 0 in a pin family.
 */
#include "metrics.h"

#include <cstdio>

#include "pins.h"

namespace zr4::web {

namespace key = protocol::key;

namespace {

struct Family {
    const char* name;
    const char* type; // "gauge" or "counter"
    const char* help;
};

// A status field given as a single number, and the metric it becomes;
// `scale` turns milliseconds and microseconds into the seconds Prometheus
// wants.
struct Scalar {
    const char* field;
    Family family;
    // Multiplies the raw field: MS for a field in milliseconds, US for microseconds, 1 for counts.
    double scale;
};

constexpr double MS = 1e-3;
constexpr double US = 1e-6;

constexpr Scalar SCALARS[] = {
    {key::UPTIME_MS, {"zr4dido_uptime_seconds", "gauge", "Time since zr4-didod started."}, MS},
    {key::POLL_MS,
     {"zr4dido_poll_period_seconds", "gauge", "How often zr4-didod reads the pins."},
     MS},
    {key::POLLS, {"zr4dido_polls_total", "counter", "Reads of all eight pins."}, 1},
    {key::POLLS_FAILED,
     {"zr4dido_poll_failures_total", "counter", "Reads of the pins that failed."},
     1},
    {key::POLL_LAST_US,
     {"zr4dido_poll_last_duration_seconds", "gauge",
      "How long the last read of the pins took, waiting for the board lock included."},
     US},
    {key::POLL_TOTAL_US,
     {"zr4dido_poll_duration_seconds_total", "counter", "Time spent reading the pins."},
     US},
    {key::CLIENTS,
     {"zr4dido_socket_clients", "gauge", "Clients connected to zr4-didod's socket."},
     1},
    {key::MAX_CLIENTS,
     {"zr4dido_socket_clients_max", "gauge", "Clients zr4-didod's socket serves at once."},
     1},
    {key::LEASES, {"zr4dido_leases", "gauge", "Socket clients holding a lease now."}, 1},
    {key::LEASE_TRIPS,
     {"zr4dido_lease_trips_total", "counter",
      "Leases that ran out and drove the outputs to their safe levels."},
     1},
    {key::PULSES_PENDING,
     {"zr4dido_pulses_pending", "gauge", "Pulses whose output has yet to go back."},
     1},
};

// The same for the "modbus" object of the status.
constexpr Scalar MODBUS_SCALARS[] = {
    {key::CLIENTS, {"zr4dido_modbus_clients", "gauge", "Modbus/TCP masters connected now."}, 1},
    {key::REQUESTS,
     {"zr4dido_modbus_requests_total", "counter",
      "Modbus/TCP requests answered, exceptions included."},
     1},
    {key::WATCHDOG_TRIPS,
     {"zr4dido_modbus_watchdog_trips_total", "counter",
      "Times the Modbus watchdog drove the outputs to their safe levels."},
     1},
};

// The format wants HELP and TYPE before a family's samples. Each caller writes the header once,
// just before them.
void Header(std::string& out, const Family& family)
{
    out.append("# HELP ").append(family.name).append(" ").append(family.help).append("\n");
    out.append("# TYPE ").append(family.name).append(" ").append(family.type).append("\n");
}

// "%.15g" keeps up to 15 significant digits with no trailing zeros, so 1500 prints as "1500" and
// 0.0015 as "0.0015".
std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Empty labels give the bare form "zr4dido_up 1"; otherwise the form is name{labels} value.
void Sample(std::string& out, const char* name, const std::string& labels, double value)
{
    out.append(name);
    if (!labels.empty()) {
        out.append("{").append(labels).append("}");
    }
    out.append(" ").append(Number(value)).append("\n");
}

// The pin's identity only: a label that can change (the direction) would
// start a new series and break rate() over the change.
std::string Pin_Labels(const protocol::Json& pin)
{
    // A missing or non-integer pin field reads as 0, which gives pin="0".
    const auto number = static_cast<int>(Integer_Of(pin, key::PIN));
    return "pin=\"" + common::Text_Of_Number(number) + "\",name=\"" +
           Label_Value(Text_Of(pin, key::NAME)) + "\"";
}

// The families of the pins, each with the value it takes from a pin. A
// family with `carried` has a series only for the pins whose status
// carries that field (the pulse counter: a daemon without it gives none);
// the others have one for every pin. An output carries no measure and
// reads 0, so that a pin keeps its series across a change of direction.
struct Pin_Family {
    Family family;
    // A captureless lambda converts to this function pointer, so PIN_FAMILIES can be a constexpr
    // table.
    double (*value)(const protocol::Json& pin);
    // The status field whose numeric presence decides whether a pin gets a sample. With nullptr,
    // every pin gets one.
    const char* carried = nullptr;
};

constexpr Pin_Family PIN_FAMILIES[] = {
    {{"zr4dido_pin_level", "gauge", "The pin's level: 1 high, 0 low."},
     [](const protocol::Json& pin) { return static_cast<double>(Integer_Of(pin, key::LEVEL)); }},
    {{"zr4dido_pin_direction", "gauge", "The pin's direction: 1 input, 0 output."},
     [](const protocol::Json& pin) { return Text_Of(pin, key::DIRECTION) == "in" ? 1.0 : 0.0; }},
    {{"zr4dido_pin_edges_total", "counter",
      "Debounced edges counted on the pin since zr4-didod started."},
     [](const protocol::Json& pin) { return static_cast<double>(Integer_Of(pin, key::EDGES)); }},
    {{"zr4dido_pin_pulses_total", "counter",
      "Pulses counted on the pin, kept across restarts; a preset sets the count."},
     [](const protocol::Json& pin) { return static_cast<double>(Integer_Of(pin, key::PULSES)); },
     key::PULSES},
    {{"zr4dido_pin_frequency_hertz", "gauge",
      "Rising edges per second on an input over its gate; 0 on an output."},
     [](const protocol::Json& pin) { return Number_Of(pin, key::FREQUENCY_HZ); }},
    {{"zr4dido_pin_latched", "gauge",
      "1 from an input's latch edge until a client clears it, else 0; 0 on an output."},
     [](const protocol::Json& pin) { return Flag_Of(pin, key::LATCHED) ? 1.0 : 0.0; }},
};

bool Carries_Number(const protocol::Json& pin, const char* field)
{
    const auto found = pin.find(field);
    return found != pin.end() && found->is_number();
}

// Families form the outer loop and pins the inner one, so each family's samples sit together under
// one header. Samples are gathered first, so a family with no samples gets no header either.
void Pins(std::string& out, const protocol::Json& pins)
{
    for (const Pin_Family& pin_family : PIN_FAMILIES) {
        std::string samples;
        for (const protocol::Json& pin : pins) {
            if (pin_family.carried == nullptr || Carries_Number(pin, pin_family.carried)) {
                Sample(samples, pin_family.family.name, Pin_Labels(pin), pin_family.value(pin));
            }
        }
        if (!samples.empty()) {
            Header(out, pin_family.family);
            out.append(samples);
        }
    }
}

// N is deduced from the array, so the same code serves SCALARS and MODBUS_SCALARS.
template <std::size_t N>
void Scalars(std::string& out, const protocol::Json& status, const Scalar (&scalars)[N])
{
    for (const Scalar& scalar : scalars) {
        const auto found = status.find(scalar.field);
        // A field that is absent or not a number gives neither header nor sample, so a daemon
        // without it just leaves the family out.
        if (found == status.end() || !found->is_number()) {
            continue;
        }
        Header(out, scalar.family);
        // Example: a POLL_LAST_US of 1250 becomes 1250 × 1e-6 = 0.00125 seconds.
        Sample(out, scalar.family.name, "", found->get<double>() * scalar.scale);
    }
}

void Modbus(std::string& out, const protocol::Json& modbus)
{
    constexpr Family ENABLED{"zr4dido_modbus_enabled", "gauge",
                             "1 when zr4-didod serves Modbus/TCP, else 0."};
    // This family is written even with no enabled field. It reads 1 only for a JSON true; absent,
    // false or another type give 0.
    const auto enabled = modbus.find(key::ENABLED);
    Header(out, ENABLED);
    Sample(out, ENABLED.name, "", enabled != modbus.end() && *enabled == true ? 1 : 0);
    Scalars(out, modbus, MODBUS_SCALARS);
    const auto exceptions = modbus.find(key::EXCEPTIONS);
    if (exceptions == modbus.end() || !exceptions->is_object()) {
        return;
    }
    constexpr Family EXCEPTIONS{"zr4dido_modbus_exceptions_total", "counter",
                                "Modbus/TCP exception responses, by exception code."};
    Header(out, EXCEPTIONS);
    // Each key of the exceptions object becomes an escaped code label. A count that is not a
    // number is skipped.
    for (const auto& [code, count] : exceptions->items()) {
        if (count.is_number()) {
            Sample(out, EXCEPTIONS.name, "code=\"" + Label_Value(code) + "\"", count.get<double>());
        }
    }
}

} // namespace

// Only the three characters the format escapes are changed. A quote becomes \" and a line break
// becomes the two characters \n.
std::string Label_Value(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string Format_Metrics(const protocol::Json& status, const Web_Counters& web)
{
    std::string out;
    constexpr Family UP{"zr4dido_up", "gauge", "1 when zr4-didod answered this scrape, else 0."};
    Header(out, UP);
    // A status that is not an object, such as null when the daemon is absent, gives up 0 and skips
    // every daemon family. The web counters below are still written.
    const bool up = status.is_object();
    Sample(out, UP.name, "", up ? 1 : 0);
    if (up) {
        Scalars(out, status, SCALARS);
        if (const auto modbus = status.find(key::MODBUS);
            modbus != status.end() && modbus->is_object()) {
            Modbus(out, *modbus);
        }
        if (const auto pins = status.find(key::PINS); pins != status.end() && pins->is_array()) {
            Pins(out, *pins);
        }
    }
    // `own` and `values` are parallel arrays: entry i of one goes with entry i of the other, so a
    // reorder must touch both.
    const Family own[] = {
        {"zr4dido_web_event_clients", "gauge", "Browsers following /api/events now."},
        {"zr4dido_web_event_clients_dropped_total", "counter",
         "Clients of /api/events dropped for not reading their events."},
        {"zr4dido_web_requests_total", "counter", "HTTP requests zr4-dido-web has answered."},
    };
    const std::uint64_t values[] = {web.event_clients, web.event_clients_dropped, web.requests};
    for (std::size_t i = 0; i < std::size(own); ++i) {
        Header(out, own[i]);
        Sample(out, own[i].name, "", static_cast<double>(values[i]));
    }
    return out;
}

} // namespace zr4::web
