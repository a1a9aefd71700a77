/*
 * Answers the socket protocol's requests. Serve_Request checks a line, finds the handler by cmd
 * and echoes the request's id in the reply. Handlers read and change the daemon through Service
 * and keep per-client state in the context's Watch and Lease. Mon and Wait only set up the Watch;
 * afterwards Watch_Edge turns each delivered edge into a mon event or a wait's answer, and
 * Watch_Tick answers a wait whose timeout has passed.
 */
#include "request_handlers.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <numeric>
#include <optional>
#include <unistd.h>
#include <vector>

#include "pins.h"
#include "request_rules.h"

namespace zr4::didod {

using namespace protocol;
using namespace request;

namespace {

bool Edge_Matches(Edge_Kind kind, int level)
{
    // both matches every edge; otherwise rising matches level 1 and falling level 0. For example,
    // falling with level 0 gives (false) == (false), a match.
    return kind == Edge_Kind::both || (kind == Edge_Kind::rising) == (level != 0);
}

void Add_Name(Json& message, const Pin_Names& names, int index)
{
    const std::string& name = names.at(static_cast<std::size_t>(index));
    // A pin without a name is reported as JSON null, not as an empty string.
    message[key::NAME] = name.empty() ? Json(nullptr) : Json(name);
}

void Add_Edge(Json& message, const Edge& edge)
{
    message[key::EDGE] = edge.level != 0 ? "rising" : "falling";
    message[key::LEVEL] = edge.level;
    message[key::COUNT] = edge.count;
    message[key::SEC] = static_cast<std::int64_t>(edge.time.tv_sec);
    message[key::NSEC] = static_cast<std::int64_t>(edge.time.tv_nsec);
    // The edge's realtime time goes out both as seconds plus nanoseconds and as RFC 3339 text.
    message[key::TIME] = Rfc3339_Time(edge.time.tv_sec, edge.time.tv_nsec);
    message[key::PULSES] = edge.pulses;
}

// An input's frequency, high and low times and latch; nothing for an
// output, which is not measured.
void Add_Input_Measure(Json& message, const Service& service, int index)
{
    // The direction comes from the latest snapshot's inputs bits, so a pin switched to output
    // stops carrying these keys.
    if ((service.Latest().inputs & Bit(index)) == 0) {
        return;
    }
    const Pin_Measure measure = service.Measure(index);
    message[key::FREQUENCY_HZ] = measure.frequency_hz;
    message[key::HIGH_MS] = measure.high_ms;
    message[key::LOW_MS] = measure.low_ms;
    message[key::LATCHED] = measure.latched;
}

Json Pin_Report(int index, const Service& service)
{
    const zr4dido_snapshot latest = service.Latest();
    Json pin = Json::object();
    pin[key::PIN] = Number_Of_Index(index);
    Add_Name(pin, service.Names(), index);
    // Only for a pin whose section gives one.
    if (const std::string& device_class =
            service.Device_Classes().at(static_cast<std::size_t>(index));
        !device_class.empty()) {
        pin[key::DEVICE_CLASS] = device_class;
    }
    pin[key::DIRECTION] = Direction_Word(latest.inputs & Bit(index));
    // This is the latest polled level, not the debounced one that Wait uses.
    pin[key::LEVEL] = (latest.levels & Bit(index)) != 0 ? 1 : 0;
    pin[key::PULSES] = service.Measure(index).pulses;
    Add_Input_Measure(pin, service, index);
    return pin;
}

// The handlers: each returns its reply, or null when the reply comes later.

Json Get(Request_Context& context, const Json& request, Millis /*now*/)
{
    const Json& pins = Array_Field(request, key::PINS);
    std::vector<int> indexes;
    std::transform(pins.begin(), pins.end(), std::back_inserter(indexes),
                   [&](const Json& pin) { return Resolve_Pin(pin, context.Daemon()); });
    // An empty list of pins reports all eight in index order; a pin listed twice is reported
    // twice.
    if (indexes.empty()) {
        for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
            indexes.push_back(i);
        }
    }
    Json reply = Ok();
    reply[key::PINS] = Json::array();
    for (const int index : indexes) {
        reply[key::PINS].push_back(Pin_Report(index, context.Daemon()));
    }
    return reply;
}

Json Mon(Request_Context& context, const Json& request, Millis /*now*/)
{
    const Json& pins = Array_Field(request, key::PINS);
    // Bits are ORed, so a pin named twice counts once.
    const std::uint8_t mask = std::accumulate(
        pins.begin(), pins.end(), std::uint8_t{0}, [&](std::uint8_t sum, const Json& pin) {
            return static_cast<std::uint8_t>(sum | Bit(Resolve_Pin(pin, context.Daemon())));
        });
    const std::optional<std::string> edge_word = Text_Field(request, key::EDGE);
    const std::optional<Edge_Kind> edge = Parse_Edge(edge_word.value_or("both"));
    if (!edge) {
        Refuse(error_code::BAD_REQUEST, "edge must be rising, falling or both");
    }
    Watch& watch = context.Client_Watch();
    // A new mon replaces whatever this client watched before, an unanswered wait included.
    watch.Clear();
    watch.kind = Watch::Kind::mon;
    // When no pins are given the mask is 0, and 0xFF then watches every pin.
    watch.mask = mask != 0 ? mask : 0xFF;
    watch.edge = *edge;
    return Ok();
}

Json Wait(Request_Context& context, const Json& request, Millis now)
{
    const Service& service = context.Daemon();
    const int index = Pin_Field(request, service);
    const std::optional<Condition> until =
        Parse_Condition(Text_Field(request, key::UNTIL).value_or(""));
    if (!until) {
        Refuse(error_code::BAD_REQUEST, "until must be rising, falling, high or low");
    }
    const std::optional<std::int64_t> timeout =
        Number_Field(request, key::TIMEOUT_MS, 0, INT32_MAX);

    // Debounced levels are used so that an answer given at once agrees with the edges that would
    // otherwise end the wait.
    const int level = (service.Debounced_Levels() & Bit(index)) != 0 ? 1 : 0;
    Watch& watch = context.Client_Watch();
    watch.Clear(); // a wait replaces a mon, also one answered at once
    // Only high and low can be met at once; rising and falling always wait for the next matching
    // edge, whatever the level now.
    if ((*until == Condition::high && level == 1) || (*until == Condition::low && level == 0)) {
        Json reply = Ok();
        reply[key::PIN] = Number_Of_Index(index);
        Add_Name(reply, service.Names(), index);
        reply[key::LEVEL] = level;
        return reply;
    }
    watch.kind = Watch::Kind::wait;
    watch.mask = Bit(index);
    watch.until = *until;
    // Without a timeout the deadline is -1, which Watch_Tick never times out. timeout_ms 0 sets it
    // to now, so the first Watch_Tick at or after now answers timed out.
    watch.deadline = timeout ? now + *timeout : -1;
    if (const Json* id = Field(request, key::ID)) {
        // The id is kept because Serve_Request adds it only to a reply returned now; Wait_Reply
        // adds it to the later answer.
        watch.wait_id = *id;
    }
    // Null tells the caller that the reply comes later, from Watch_Edge or Watch_Tick.
    return nullptr;
}

Json Take_Lease(Request_Context& context, const Json& request, Millis now)
{
    const Json* ms = Field(request, key::MS);
    if (ms == nullptr) {
        Refuse(error_code::BAD_REQUEST, "no ms");
    }
    // is_number_integer rejects values such as 1.5 or "500"; 0 is accepted besides the range.
    const bool valid = ms->is_number_integer() &&
                       (ms->get<std::int64_t>() == 0 || (ms->get<std::int64_t>() >= MIN_LEASE_MS &&
                                                         ms->get<std::int64_t>() <= MAX_LEASE_MS));
    if (!valid) {
        Refuse(error_code::BAD_REQUEST, "ms must be 0 or a whole number from " +
                                            std::to_string(MIN_LEASE_MS) + " to " +
                                            std::to_string(MAX_LEASE_MS));
    }
    Lease& lease = context.Client_Lease();
    lease.ms = ms->get<std::int64_t>();
    // Each accepted lease request restarts the lease's timing from now.
    lease.last_heard = now;
    return Ok();
}

// preset: the pin's pulse counter set to a value (0 clears it), on any pin.
Json Preset(Request_Context& context, const Json& request, Millis /*now*/)
{
    Service& service = context.Daemon();
    const int index = Pin_Field(request, service);
    // The range 0 to UINT32_MAX makes the cast below exact.
    const std::optional<std::int64_t> pulses = Number_Field(request, key::PULSES, 0, UINT32_MAX);
    if (!pulses) {
        Refuse(error_code::BAD_REQUEST, "no pulses");
    }
    service.Preset_Pulses(index, static_cast<std::uint32_t>(*pulses));
    Json reply = Ok();
    // update merges the pin's keys into the ok reply, so it carries get's fields for that pin
    // beside ok.
    reply.update(Pin_Report(index, service));
    return reply;
}

Json Modbus_Status(const Service_Counters& counters)
{
    Json exceptions = Json::object();
    for (std::size_t i = 0; i < EXCEPTION_CODES.size(); ++i) {
        // Each exception count is keyed by the entry of MODBUS_EXCEPTION_CODES at the same
        // position.
        exceptions[MODBUS_EXCEPTION_CODES[i]] = counters.modbus.exceptions.at(i);
    }
    Json modbus = Json::object();
    modbus[key::ENABLED] = counters.modbus_enabled;
    modbus[key::CLIENTS] = counters.modbus_clients;
    modbus[key::REQUESTS] = counters.modbus.requests;
    modbus[key::EXCEPTIONS] = exceptions;
    modbus[key::WATCHDOG_TRIPS] = counters.modbus.watchdog_trips;
    modbus[key::WATCHDOG_TRIPPED] = counters.modbus.watchdog_tripped;
    return modbus;
}

Json Status(Request_Context& context, const Json& /*request*/, Millis now)
{
    const Service& service = context.Daemon();
    Json reply = Ok();
    reply[key::VERSION] = ZR4_DIDO_VERSION;
    reply[key::PID] = getpid();
    reply[key::UPTIME_MS] = now - service.Started();
    reply[key::POLL_MS] = service.Poll_Ms();
    reply[key::CLIENTS] = context.Client_Count();
    reply[key::MAX_CLIENTS] = MAX_CLIENTS;
    const Service_Counters counters = service.Counters();
    reply[key::POLLS] = counters.polls;
    reply[key::POLLS_FAILED] = counters.polls_failed;
    reply[key::POLL_LAST_US] = counters.poll_last_us;
    reply[key::POLL_TOTAL_US] = counters.poll_total_us;
    reply[key::LATE_POLLS] = counters.late_polls;
    reply[key::LEASES] = context.Lease_Count();
    reply[key::LEASE_TRIPS] = context.Lease_Trips();
    reply[key::PULSES_PENDING] = counters.pulses_pending;
    reply[key::MODBUS] = Modbus_Status(counters);
    reply[key::PINS] = Json::array();
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        Json pin = Pin_Report(i, service);
        // Status adds each pin's edge count to the fields get reports.
        pin[key::EDGES] = service.Edge_Count(i);
        reply[key::PINS].push_back(pin);
    }
    return reply;
}

// Clears an input's latch; the reply is the pin as get reports it.
Json Unlatch(Request_Context& context, const Json& request, Millis /*now*/)
{
    Service& service = context.Daemon();
    const int index = Pin_Field(request, service);
    // An output is refused with the REFUSED code, not BAD_REQUEST.
    if ((service.Latest().inputs & Bit(index)) == 0) {
        Refuse(error_code::REFUSED,
               "pin " + Text_Of_Index(index) + " is an output: only inputs latch");
    }
    service.Unlatch(index);
    Json reply = Ok();
    reply.update(Pin_Report(index, service));
    return reply;
}

using Handler = Json (*)(Request_Context&, const Json&, Millis);

struct Request_Kind {
    const char* word;
    Handler handler;
};

// Serve_Request finds the entry by a linear search of these cmd words; a command needs an entry
// here to be reachable.
constexpr Request_Kind REQUESTS[] = {
    {command::GET, &Get},         {command::SET, &Set},          {command::MODE, &Mode},
    {command::MON, &Mon},         {command::WAIT, &Wait},        {command::STATUS, &Status},
    {command::PULSE, &Pulse},     {command::LEASE, &Take_Lease}, {command::PRESET, &Preset},
    {command::UNLATCH, &Unlatch},
};

Json Wait_Reply(Watch& watch, Json reply)
{
    // Copies the id saved at Wait, then clears the watch so that a wait is answered only once.
    if (watch.wait_id) {
        reply[key::ID] = *watch.wait_id;
    }
    watch.Clear();
    return reply;
}

} // namespace

Json Error_Reply(const char* code, const std::string& message)
{
    Json reply = Json::object();
    // Every error reply carries ok false, the given code and the message text.
    reply[key::OK] = false;
    reply[key::CODE] = code;
    reply[key::ERROR] = message;
    return reply;
}

Json Serve_Request(std::string_view line, Request_Context& context, Millis now)
{
    // The checks below run in the order NUL byte, duplicated key, not an object. Errors from them
    // carry no id, since the id is read only after them.
    const Parsed_Json parsed = Parse_Json(line);
    const Json& request = parsed.value;
    std::optional<Json> id;
    Json reply;
    try {
        // The parser would stop at a NUL and take what comes before it.
        if (line.find('\0') != std::string_view::npos) {
            Refuse(error_code::BAD_REQUEST, "a request line holds a NUL byte");
        }
        if (parsed.duplicate_key) {
            Refuse(error_code::BAD_REQUEST, "key '" + *parsed.duplicate_key + "' given twice");
        }
        if (request.is_discarded() || !request.is_object()) {
            Refuse(error_code::BAD_REQUEST, "a request is one JSON object per line");
        }
        if (const Json* given = Field(request, key::ID)) {
            // The id is read before cmd is checked, so the error for a missing or unknown cmd
            // still echoes it.
            id = *given;
        }
        const std::optional<std::string> name = Text_Field(request, key::CMD);
        if (!name) {
            Refuse(error_code::BAD_REQUEST, "no cmd");
        }
        const Request_Kind* kind =
            std::find_if(std::begin(REQUESTS), std::end(REQUESTS),
                         [&](const Request_Kind& known) { return *name == known.word; });
        if (kind == std::end(REQUESTS)) {
            Refuse(error_code::BAD_REQUEST, "unknown cmd '" + *name + "'");
        }
        // A handler's Refusal is caught below and becomes an error reply with its code and
        // message.
        reply = kind->handler(context, request, now);
    } catch (const Refusal& refusal) {
        reply = Error_Reply(refusal.code, refusal.message);
    }
    // A null reply (a wait still open) gets no id here; Wait_Reply adds it later.
    if (!reply.is_null() && id) {
        reply[key::ID] = *id;
    }
    return reply;
}

Json Watch_Edge(Watch& watch, const Edge& edge, const Service& service)
{
    // Edges of pins outside the watch's mask are ignored for both mon and wait.
    if ((watch.mask & Bit(edge.index)) == 0) {
        return nullptr;
    }
    // A mon event also carries an input's measures, which a wait's answer does not.
    if (watch.kind == Watch::Kind::mon && Edge_Matches(watch.edge, edge.level)) {
        Json event = Json::object();
        event[key::EVENT] = key::EDGE;
        event[key::PIN] = Number_Of_Index(edge.index);
        Add_Name(event, service.Names(), edge.index);
        Add_Edge(event, edge);
        Add_Input_Measure(event, service, edge.index);
        return event;
    }
    // A mon whose edge kind does not match falls through to here and gets nothing.
    if (watch.kind != Watch::Kind::wait) {
        return nullptr;
    }
    const bool rising = edge.level != 0;
    // high and rising are met by a rising edge, low and falling by a falling one. For example,
    // until low with an edge to level 0 answers the wait.
    const bool met =
        watch.until == Condition::rising || watch.until == Condition::high ? rising : !rising;
    if (!met) {
        return nullptr;
    }
    Json reply = Ok();
    reply[key::PIN] = Number_Of_Index(edge.index);
    Add_Name(reply, service.Names(), edge.index);
    Add_Edge(reply, edge);
    return Wait_Reply(watch, reply);
}

Json Watch_Tick(Watch& watch, Millis now)
{
    // Only a wait whose deadline is set (not -1) and has been reached times out; for example,
    // deadline 5000 at now 5000 answers.
    if (watch.kind != Watch::Kind::wait || watch.deadline < 0 || watch.deadline > now) {
        return nullptr;
    }
    return Wait_Reply(watch, Error_Reply(error_code::TIMEOUT, "timed out"));
}

} // namespace zr4::didod
