/*
 * Builds the bridge's MQTT topic names and payloads and reads what arrives on command topics,
 * keeping no state of its own. Pin numbers pass through the protocol's index conversions, so pin
 * topics use the same pin text that Parse_Command_Topic reads back through Index_Of_Text. Payloads
 * are single-line JSON from zp::To_Line. The discovery configs point Home Assistant at the level,
 * command and status topics built here.
 */
#include "topics.h"

#include <algorithm>
#include <array>

#include "protocol.h"

namespace zr4::mqtt {

namespace zp = zr4::protocol;
using zp::Json;

namespace {

std::string Pin_Text(int pin)
{
    // Converting the board number to an index and then to text gives the protocol's own spelling
    // for that pin.
    return zp::Text_Of_Index(zp::Index_Of_Number(pin));
}

// COMPONENT.OBJECT as Home Assistant's entity ids are: a-z, 0-9 and single
// '_' between them ('-' of a board name becomes '_').
std::string Entity_Id(const char* component, const std::string& object)
{
    // A '-' becomes '_', and an '_' is dropped when the id already ends in '_' or '.'. For
    // example, "switch" with "zr4dido_my--box_01" gives "switch.zr4dido_my_box_01". Other
    // characters, upper case included, are kept as they are.
    std::string id = std::string(component) + ".";
    for (const char c : object) {
        const char kept = c == '-' ? '_' : c;
        if (kept != '_' || (id.back() != '_' && id.back() != '.')) {
            id += kept;
        }
    }
    return id;
}

std::string Pin_Topic(const std::string& prefix, int pin, const char* leaf)
{
    std::string topic = prefix + "/" + Pin_Text(pin);
    // A null leaf gives the bare P/NN topic, which carries the level.
    if (leaf != nullptr) {
        topic.append("/").append(leaf);
    }
    return topic;
}

} // namespace

std::string Status_Topic(const std::string& prefix)
{
    return prefix + "/status";
}

std::string Level_Topic(const std::string& prefix, int pin)
{
    return Pin_Topic(prefix, pin, nullptr);
}

std::string Direction_Topic(const std::string& prefix, int pin)
{
    return Pin_Topic(prefix, pin, "direction");
}

std::string Edges_Topic(const std::string& prefix, int pin)
{
    return Pin_Topic(prefix, pin, "edges");
}

std::string Event_Topic(const std::string& prefix)
{
    return prefix + "/event";
}

std::string Error_Topic(const std::string& prefix)
{
    return prefix + "/error";
}

std::string Command_Filter(const std::string& prefix, const char* verb)
{
    return prefix + "/+/" + verb;
}

std::optional<Command_Target> Parse_Command_Topic(const std::string& prefix, std::string_view topic)
{
    // The topic must be longer than "P/" and start with the prefix and a '/'. With prefix "zr4",
    // both "zr4x/11/set" and "zr4/" are rejected.
    if (topic.size() <= prefix.size() + 1 || topic.substr(0, prefix.size()) != prefix ||
        topic[prefix.size()] != '/') {
        return std::nullopt;
    }
    topic.remove_prefix(prefix.size() + 1);
    const std::size_t slash = topic.find('/');
    // A topic with no further slash gives npos and is rejected. A trailing part stays in the verb,
    // so "P/11/set/x" fails the verb check below.
    if (slash != 2) { // the pin is always two digits here
        return std::nullopt;
    }
    const int index = zp::Index_Of_Text(topic.substr(0, 2));
    const std::string_view verb = topic.substr(3);
    if (index < 0 || (verb != SET && verb != PULSE)) {
        return std::nullopt;
    }
    return Command_Target{zp::Number_Of_Index(index), verb == SET ? Verb::set : Verb::pulse};
}

std::optional<int> Parse_Level(std::string_view payload)
{
    // Matching is exact and case-sensitive, so "On" or " 1" gives nullopt.
    constexpr std::array<std::string_view, 4> ON = {"1", "ON", "on", "true"};
    constexpr std::array<std::string_view, 4> OFF = {"0", "OFF", "off", "false"};
    if (std::find(ON.begin(), ON.end(), payload) != ON.end()) {
        return 1;
    }
    if (std::find(OFF.begin(), OFF.end(), payload) != OFF.end()) {
        return 0;
    }
    return std::nullopt;
}

std::optional<Pulse> Parse_Pulse(std::string_view payload, std::string& error)
{
    const std::string range = "ms is a whole number from 1 to " + std::to_string(zp::MAX_PULSE_MS);
    // A bare number is tried first: "250" means level 1 for 250 ms. Anything else is read as JSON.
    if (const std::optional<long> ms = zp::Parse_Number(payload, 1, zp::MAX_PULSE_MS)) {
        return Pulse{1, *ms};
    }
    // With exceptions off, invalid JSON comes back as a discarded value instead of throwing.
    const Json message = Json::parse(payload, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        error = "a pulse is {\"level\":0|1,\"ms\":N} or N (" + range + ")";
        return std::nullopt;
    }
    Pulse pulse;
    bool has_level = false;
    // Keys are checked one by one, and the first bad or unknown key decides the error. For
    // example, {"level":2,"ms":100} gives "level is 0 or 1".
    for (const auto& [key, value] : message.items()) {
        if (key == zp::key::LEVEL && value.is_number_integer() && (value == 0 || value == 1)) {
            pulse.level = value.get<int>();
            has_level = true;
        } else if (key == zp::key::MS && value.is_number_integer() && value >= 1 &&
                   value <= zp::MAX_PULSE_MS) {
            pulse.ms = value.get<long>();
        } else if (key == zp::key::LEVEL) {
            error = "level is 0 or 1";
            return std::nullopt;
        } else if (key == zp::key::MS) {
            error = range;
            return std::nullopt;
        } else {
            error = "unknown field '" + key + "' in a pulse";
            return std::nullopt;
        }
    }
    // ms keeps its default of 0 unless an ms key was accepted, because an accepted value is at
    // least 1.
    if (pulse.ms == 0) {
        error = "a pulse needs ms";
        return std::nullopt;
    }
    if (!has_level) {
        // Which level is meant is not guessed; N alone is the short form for 1.
        error = "a pulse needs level: {\"level\":0|1,\"ms\":N}";
        return std::nullopt;
    }
    return pulse;
}

std::string Event_Payload(int pin, const std::string& name, const std::string& edge, int level,
                          std::uint64_t count, std::int64_t sec, long nsec)
{
    Json event = {{"pin", pin}};
    // An empty name is written as JSON null, not "".
    event["name"] = name.empty() ? Json(nullptr) : Json(name);
    event["edge"] = edge;
    event["level"] = level;
    event["count"] = count;
    event["time"] = zp::Rfc3339_Time(sec, nsec);
    return zp::To_Line(event);
}

std::string Error_Payload(std::string_view topic, std::string_view code, std::string_view error)
{
    return zp::To_Line(Json{{"topic", topic}, {"code", code}, {"error", error}});
}

const char* Discovery_Component(bool output)
{
    return output ? "switch" : "binary_sensor";
}

std::string Discovery_Topic(const Discovery& d, bool output, int pin)
{
    return d.prefix + "/" + Discovery_Component(output) + "/zr4dido_" + d.board + "/" +
           Pin_Text(pin) + "/config";
}

std::string Discovery_Payload(const Discovery& d, bool output, int pin, const std::string& name,
                              const std::string& device_class)
{
    const std::string label = Pin_Text(pin);
    Json config;
    // An unnamed pin is called "Input " or "Output " followed by its pin text.
    config["name"] = name.empty() ? (output ? "Output " : "Input ") + label : name;
    config["unique_id"] = "zr4dido_" + d.board + "_" + label;
    // The entity id Home Assistant gives it the first time (what object_id
    // did before Home Assistant 2025.10).
    config["default_entity_id"] =
        Entity_Id(Discovery_Component(output), "zr4dido_" + d.board + "_" + label);
    // The key is left out unless the protocol accepts the daemon's class for this component.
    if (output ? zp::Output_Device_Class(device_class) : zp::Input_Device_Class(device_class)) {
        config["device_class"] = device_class;
    }
    config["state_topic"] = Level_Topic(d.topic_prefix, pin);
    // Only a switch gets a command topic. P/NN/set parses back as Verb::set, and
    // state_on/state_off match the "1"/"0" levels published on P/NN.
    if (output) {
        config["command_topic"] = Level_Topic(d.topic_prefix, pin) + "/" + SET;
        config["state_on"] = "1";
        config["state_off"] = "0";
    }
    config["payload_on"] = "1";
    config["payload_off"] = "0";
    // This follows the "online"/"offline" that Publish_Status writes to P/status.
    config["availability_topic"] = Status_Topic(d.topic_prefix);
    config["payload_available"] = "online";
    config["payload_not_available"] = "offline";
    config["device"] = {{"identifiers", Json::array({"zr4dido_" + d.board})},
                        {"name", "ZR4 " + d.board},
                        {"manufacturer", "ZR4_DIDO"},
                        {"model", "ZR4"},
                        {"sw_version", d.version}};
    // An empty panel_url leaves configuration_url out.
    if (!d.panel_url.empty()) {
        config["device"]["configuration_url"] = d.panel_url;
    }
    config["origin"] = {{"name", "zr4-dido-mqtt"}, {"sw_version", d.version}};
    return zp::To_Line(config);
}

} // namespace zr4::mqtt
