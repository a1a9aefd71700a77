/*
 * Turns HTTP requests into the daemon's requests and the daemon's replies back into HTTP
 * responses. Route_Of picks a target from URL and method. Plan_Write checks a write's origin,
 * type, size and pin and turns its JSON body into one daemon command. Pins_Response,
 * Write_Response and Metrics_Response shape the replies, reducing each pin to the API's own fields
 * through Api_Pins and mapping a reply's error code to a status through Status_Of.
 */
#include "web_api.h"

#include <microhttpd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

#include "requests.h"

namespace zr4::web {

namespace key = protocol::key;
namespace request = protocol::request;

Response Error_Response(unsigned status, const std::string& message)
{
    return {status, JSON_TYPE, Error_Body(message), {}};
}

std::string Error_Body(const std::string& message)
{
    return protocol::To_Line(Json{{key::ERROR, message}}) + "\n";
}

Route Route_Of(std::string_view url, std::string_view method, std::span<const Asset> assets)
{
    // HEAD is served wherever GET is, except on /api/events.
    const bool get = method == MHD_HTTP_METHOD_GET || method == MHD_HTTP_METHOD_HEAD;
    Route route;
    // Returns the route with a 405 refusal whose Allow header lists what the path takes.
    const auto only = [&](const char* allowed) {
        route.refusal = Error_Response(MHD_HTTP_METHOD_NOT_ALLOWED,
                                       std::string(method) + " is not served here");
        route.refusal.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, allowed);
        return route;
    };
    constexpr std::string_view PIN_PREFIX = "/api/pins/";
    // POST /api/pins/01 gives a write with pin_text "01"; "/api/pins/" alone gives pin_text "",
    // which Plan_Write refuses with 404.
    if (url.starts_with(PIN_PREFIX)) {
        if (method != MHD_HTTP_METHOD_POST) {
            return only("POST");
        }
        route.target = Target::write;
        route.pin_text = url.substr(PIN_PREFIX.size());
        return route;
    }
    if (url == "/api/events") {
        if (method != MHD_HTTP_METHOD_GET) {
            return only("GET");
        }
        route.target = Target::events;
        return route;
    }
    const auto asset =
        std::find_if(assets.begin(), assets.end(), [url](const Asset& a) { return url == a.path; });
    if (url == "/api/pins" || url == "/metrics" || asset != assets.end()) {
        if (!get) {
            return only("GET, HEAD");
        }
        route.target = url == "/api/pins"  ? Target::pins
                       : url == "/metrics" ? Target::metrics
                                           : Target::asset;
        // Points into `assets`, so it stays valid only while those assets do.
        route.asset = asset != assets.end() ? &*asset : nullptr;
        return route;
    }
    route.refusal = Error_Response(MHD_HTTP_NOT_FOUND, "no such page: " + std::string(url));
    return route;
}

namespace {

// A body of one field alone that is not a pin's level or direction: the
// pulse counter's preset or the latch's clear. Null with `problem` when
// the field is not as it must be.
Json Measure_Command_Of(const Json& body, int pin, std::string& problem)
{
    // Reached only when pulses or latched is present. {"pulses":0} gives Preset(pin, 0); a
    // negative count, one above 4294967295, or any second field is refused.
    if (body.contains(key::PULSES)) {
        // The range is the daemon's; the message names the API's field.
        const Json& pulses = body[key::PULSES];
        if (body.size() != 1 || !pulses.is_number_integer() || pulses < 0 ||
            pulses > std::numeric_limits<std::uint32_t>::max()) {
            problem = "pulses is a whole number from 0 to " +
                      std::to_string(std::numeric_limits<std::uint32_t>::max()) + ", alone";
            return nullptr;
        }
        return request::Preset(pin, pulses.get<std::int64_t>());
    }
    // Here latched is present: only {"latched":false} passes and gives Unlatch; true is refused.
    if (body.size() != 1 || body[key::LATCHED] != false) {
        problem = "latched is false (it clears the latch), alone";
        return nullptr;
    }
    return request::Unlatch(pin);
}

// What a write's body asks for, as the daemon's request for pin `pin`;
// null and `problem` when the body is not one of the five forms.
Json Command_Of(const Json& body, int pin, std::string& problem)
{
    if (!body.is_object()) {
        problem = "the body is a JSON object";
        return nullptr;
    }
    // Unknown fields are refused before anything else, so a misspelt field cannot be silently
    // ignored.
    for (const auto& [field, value] : body.items()) {
        if (field != key::LEVEL && field != key::DIRECTION && field != "pulse_ms" &&
            field != key::PULSES && field != key::LATCHED) {
            problem = "unknown field '" + field + "'";
            return nullptr;
        }
    }
    // These forms come before the level ones; a body with level as well fails their one-field
    // rule.
    if (body.contains(key::PULSES) || body.contains(key::LATCHED)) {
        return Measure_Command_Of(body, pin, problem);
    }
    // Only the integers 0 and 1 pass; a string "1" or a number such as 2 sets `problem` and gives
    // nullopt.
    const auto level_of = [&]() -> std::optional<int> {
        const auto found = body.find(key::LEVEL);
        if (found == body.end()) {
            problem = "level is missing";
            return std::nullopt;
        }
        if (!found->is_number_integer() || (*found != 0 && *found != 1)) {
            problem = "level is 0 or 1";
            return std::nullopt;
        }
        return found->get<int>();
    };
    if (body.contains("pulse_ms")) {
        // The range is the daemon's; the message names the API's field.
        const Json& ms = body["pulse_ms"];
        // {"pulse_ms":100,"level":1} gives Pulse(pin, 1, 100); with a direction, or a value such
        // as 0, it is refused.
        if (body.contains(key::DIRECTION) || !ms.is_number_integer() || ms < 1 ||
            ms > protocol::MAX_PULSE_MS) {
            problem = "pulse_ms is a whole number from 1 to " +
                      std::to_string(protocol::MAX_PULSE_MS) + ", with level and no direction";
            return nullptr;
        }
        const std::optional<int> level = level_of();
        // With no valid level, the null Json stands for the refusal, and level_of has set
        // `problem`.
        return level ? request::Pulse(pin, *level, ms.get<std::int64_t>()) : Json();
    }
    if (body.contains(key::DIRECTION)) {
        const Json& direction = body[key::DIRECTION];
        if (direction != "in" && direction != "out") {
            problem = "direction is \"in\" or \"out\"";
            return nullptr;
        }
        // The text stored comes from literals, not from the body.
        request::Mode_Entry entry{pin, direction == "in" ? "in" : "out", std::nullopt};
        if (body.contains(key::LEVEL)) {
            // A level with "in": the daemon refuses it (bad_request).
            entry.level = level_of();
            if (!entry.level) {
                return nullptr;
            }
        }
        return request::Mode({entry});
    }
    const std::optional<int> level = level_of();
    if (!level) {
        // A body with none of the known fields, such as {}, is answered with every accepted form.
        if (problem == "level is missing") {
            problem = "expected {\"level\":0|1}, {\"direction\":\"in\"|\"out\"}, "
                      "{\"pulse_ms\":MS,\"level\":0|1}, {\"pulses\":N} or {\"latched\":false}";
        }
        return nullptr;
    }
    return request::Set(pin, *level);
}

} // namespace

Write_Plan Plan_Write(const Write_Input& input)
{
    Write_Plan plan;
    const auto refuse = [&plan](unsigned status, const std::string& message) {
        plan.refusal = Error_Response(status, message);
        return plan;
    };
    // The checks run in this order, and the first that fails decides the status: read-only,
    // origin, type, size, pin, body.
    if (input.read_only) {
        return refuse(MHD_HTTP_FORBIDDEN, "this panel is read-only");
    }
    // A browser names the page a request comes from; writes come from the
    // panel's own pages only, so that no other site can drive the outputs
    // through a visitor's browser.
    if (!input.origin.empty() &&
        input.origin != std::string(input.tls ? "https" : "http") + "://" + input.host) {
        return refuse(MHD_HTTP_FORBIDDEN, "writes come from this panel's own pages only");
    }
    // application/json cannot be sent cross-site without a CORS preflight,
    // which this server never grants.
    if (input.content_type.substr(0, input.content_type.find(';')) != JSON_TYPE) {
        // Only the part before the first ';' is compared, so a charset parameter after
        // application/json passes.
        return refuse(MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                      "a write's Content-Type is application/json");
    }
    if (input.too_large) {
        return refuse(MHD_HTTP_CONTENT_TOO_LARGE,
                      "the body is limited to " + std::to_string(MAX_BODY) + " bytes");
    }
    // The text must be exactly two characters before it is looked up as a pin; anything else is
    // 404.
    const int index = input.pin_text.size() == 2 ? protocol::Index_Of_Text(input.pin_text) : -1;
    if (index < 0) {
        return refuse(MHD_HTTP_NOT_FOUND, "no pin '" + input.pin_text + "' (01-04, 11-14)");
    }
    plan.pin = protocol::Number_Of_Index(index);
    const protocol::Parsed_Json parsed = protocol::Parse_Json(input.body);
    std::string problem =
        parsed.duplicate_key ? "key '" + *parsed.duplicate_key + "' given twice" : "not JSON";
    if (!parsed.value.is_discarded()) {
        plan.command = Command_Of(parsed.value, plan.pin, problem);
    }
    // Command_Of returns null on every failure, so a null command always means a 400 with
    // `problem`.
    if (plan.command.is_null()) {
        return refuse(MHD_HTTP_BAD_REQUEST, problem);
    }
    return plan;
}

unsigned Status_Of(const Json& reply)
{
    const std::string code = Text_Of(reply, key::CODE);
    if (code == protocol::error_code::BAD_REQUEST) {
        return MHD_HTTP_BAD_REQUEST;
    }
    if (code == protocol::error_code::UNKNOWN_PIN) {
        return MHD_HTTP_NOT_FOUND;
    }
    if (code == protocol::error_code::REFUSED) {
        return MHD_HTTP_CONFLICT;
    }
    // Any other code, or none, gives 503.
    return MHD_HTTP_SERVICE_UNAVAILABLE; // no daemon, busy, busy_board, hung
}

namespace {

// The fields of a pin's measure, each passed on only when the daemon gives
// it with its type: an output has none of the input's, and a daemon
// without a pulse counter gives no pulses.
struct Measure_Field {
    const char* name;
    // Pointer to the Json type test the field's value must pass.
    bool (Json::*has_type)() const noexcept;
};
// frequency_hz takes any number, while the counts and times must be integers.
constexpr Measure_Field MEASURE_FIELDS[] = {
    {key::PULSES, &Json::is_number_integer},  {key::FREQUENCY_HZ, &Json::is_number},
    {key::HIGH_MS, &Json::is_number_integer}, {key::LOW_MS, &Json::is_number_integer},
    {key::LATCHED, &Json::is_boolean},
};

// The five base fields are taken as they come; a measure field with the wrong type, such as
// "pulses": 3.5, is left out.
Json Api_Pin(const Json& pin)
{
    Json api = {{key::PIN, Integer_Of(pin, key::PIN)},
                {key::NAME, Text_Of(pin, key::NAME)},
                {key::DIRECTION, Text_Of(pin, key::DIRECTION)},
                {key::LEVEL, Integer_Of(pin, key::LEVEL)},
                {key::EDGES, Integer_Of(pin, key::EDGES)}};
    for (const Measure_Field& field : MEASURE_FIELDS) {
        if (const auto found = pin.find(field.name);
            found != pin.end() && ((*found).*field.has_type)()) {
            api[field.name] = *found;
        }
    }
    return api;
}

Response Reply_Error(const Json& reply)
{
    return Error_Response(Status_Of(reply), Text_Of(reply, key::ERROR));
}

} // namespace

Json Api_Pins(const Json& status)
{
    Json pins = Json::array();
    // A status with no pins array gives {"pins":[]}.
    if (const auto found = status.find(key::PINS); found != status.end() && found->is_array()) {
        std::transform(found->begin(), found->end(), std::back_inserter(pins), &Api_Pin);
    }
    return {{key::PINS, pins}};
}

Response Pins_Response(const Json& status)
{
    if (!Ok(status)) {
        return Reply_Error(status);
    }
    return {MHD_HTTP_OK, JSON_TYPE, protocol::To_Line(Api_Pins(status)) + "\n", {}};
}

Response Metrics_Response(const Json& status, const Web_Counters& counters)
{
    // A failed status is replaced by a null Json, so the counters are still served with 200.
    return {MHD_HTTP_OK, METRICS_TYPE, Format_Metrics(Ok(status) ? status : Json(), counters), {}};
}

Response Write_Response(const Json& command_reply, const Json& status_reply, int pin)
{
    // The command's error comes before the status's, so a refused write reports why it was
    // refused.
    if (!Ok(command_reply)) {
        return Reply_Error(command_reply);
    }
    if (!Ok(status_reply)) {
        return Reply_Error(status_reply);
    }
    Response response{MHD_HTTP_OK, JSON_TYPE, "", {}};
    const Json state = Api_Pins(status_reply);
    // If no entry matches `pin`, the 200 response goes out with an empty body; if several match,
    // the last one wins.
    for (const Json& entry : state[key::PINS]) {
        if (entry[key::PIN] == pin) {
            response.body = protocol::To_Line(entry) + "\n";
        }
    }
    return response;
}

std::string Sse(const char* event, const Json& data)
{
    // One event per call: the data sits on one line, and the blank line ends the event.
    return std::string("event: ") + event + "\ndata: " + protocol::To_Line(data) + "\n\n";
}

} // namespace zr4::web
