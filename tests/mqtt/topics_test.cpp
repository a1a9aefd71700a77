// What the bridge publishes and takes: topic names, command payloads, event
// and error payloads, Home Assistant discovery.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "topics.h"

namespace {

namespace zm = zr4::mqtt;
using nlohmann::json;

// Every name is the prefix plus levels, with the pin in two digits: 1 becomes "01". Command_Filter
// uses the single-level '+' wildcard, so one subscription per verb covers every pin.
TEST(Topics, NamesUnderThePrefix)
{
    const std::string p = "zr4dido/b1";
    EXPECT_EQ(zm::Status_Topic(p), "zr4dido/b1/status");
    EXPECT_EQ(zm::Level_Topic(p, 1), "zr4dido/b1/01");
    EXPECT_EQ(zm::Level_Topic(p, 14), "zr4dido/b1/14");
    EXPECT_EQ(zm::Direction_Topic(p, 4), "zr4dido/b1/04/direction");
    EXPECT_EQ(zm::Edges_Topic(p, 11), "zr4dido/b1/11/edges");
    EXPECT_EQ(zm::Event_Topic(p), "zr4dido/b1/event");
    EXPECT_EQ(zm::Error_Topic(p), "zr4dido/b1/error");
    EXPECT_EQ(zm::Command_Filter(p, zm::SET), "zr4dido/b1/+/set");
    EXPECT_EQ(zm::Command_Filter(p, zm::PULSE), "zr4dido/b1/+/pulse");
}

// Parse_Command_Topic accepts the prefix, then exactly one two-digit pin level, then "set" or
// "pulse", with nothing after. The prefix must match whole levels, which rules out "a/bb" and
// "x/a/b". The pin level needs two digits, which rules out "1" and "ab". "05" and "10" fail while
// "04" and "11" pass, so the pin's number is checked as well as its form.
TEST(Topics, CommandTopics)
{
    const std::string p = "a/b";
    struct Case {
        const char* topic;
        int pin; // 0: not a command topic
        // Non-command cases leave verb value-initialized; it is never compared for them.
        zm::Verb verb;
    };
    const Case cases[] = {
        {"a/b/01/set", 1, zm::Verb::set},
        {"a/b/14/set", 14, zm::Verb::set},
        {"a/b/04/pulse", 4, zm::Verb::pulse},
        {"a/b/11/pulse", 11, zm::Verb::pulse},
        {"a/b/1/set", 0, {}},
        {"a/b/05/set", 0, {}},
        {"a/b/10/set", 0, {}},
        {"a/b/01/get", 0, {}},
        {"a/b/01/set/x", 0, {}},
        {"a/b/01", 0, {}},
        {"a/c/01/set", 0, {}},
        {"a/bb/01/set", 0, {}},
        {"x/a/b/01/set", 0, {}},
        {"a/b//set", 0, {}},
        {"a/b/ab/set", 0, {}},
        {"a/b/01/", 0, {}},
    };
    for (const Case& c : cases) {
        const auto target = zm::Parse_Command_Topic(p, c.topic);
        if (c.pin == 0) {
            EXPECT_FALSE(target) << c.topic;
            continue;
        }
        // The assert stops the case before target is dereferenced while empty.
        ASSERT_TRUE(target) << c.topic;
        EXPECT_EQ(target->pin, c.pin) << c.topic;
        EXPECT_EQ(target->verb, c.verb) << c.topic;
    }
}

// Only the exact spellings listed are taken. Any change of case, a space, a trailing newline or a
// leading zero gives an empty result rather than a level.
TEST(Topics, SetPayloads)
{
    for (const char* on : {"1", "ON", "on", "true"}) {
        EXPECT_EQ(zm::Parse_Level(on), 1) << on;
    }
    for (const char* off : {"0", "OFF", "off", "false"}) {
        EXPECT_EQ(zm::Parse_Level(off), 0) << off;
    }
    for (const char* bad : {"", "2", "-1", " 1", "1 ", "On", "TRUE", "yes", "01", "1\n"}) {
        EXPECT_FALSE(zm::Parse_Level(bad)) << bad;
    }
}

// A bare number N means level 1 for N ms. A JSON object must give level and ms itself. ms is a
// whole number from 1 to 3600000 in both forms. A bare number out of range, a word or an array
// gets the general message, while an object gets a message about its first bad field. A string "1"
// is refused as a level, so the type is checked as well as the value. Unknown fields are refused.
TEST(Topics, PulsePayloads)
{
    struct Case {
        const char* payload;
        int level; // -1: refused with `error`
        long ms;
        const char* error;
    };
    const Case cases[] = {
        {"500", 1, 500, ""},
        {"1", 1, 1, ""},
        {"3600000", 1, 3600000, ""},
        {R"({"level":1,"ms":500})", 1, 500, ""},
        {R"({"level":0,"ms":2000})", 0, 2000, ""},
        {"0", -1, 0,
         "a pulse is {\"level\":0|1,\"ms\":N} or N (ms is a whole number from 1 to 3600000)"},
        {"3600001", -1, 0,
         "a pulse is {\"level\":0|1,\"ms\":N} or N (ms is a whole number from 1 to 3600000)"},
        {"fast", -1, 0,
         "a pulse is {\"level\":0|1,\"ms\":N} or N (ms is a whole number from 1 to 3600000)"},
        {"[500]", -1, 0,
         "a pulse is {\"level\":0|1,\"ms\":N} or N (ms is a whole number from 1 to 3600000)"},
        {R"({"level":1})", -1, 0, "a pulse needs ms"},
        // An object says its level: only N alone means 1.
        {R"({"ms":20})", -1, 0, R"(a pulse needs level: {"level":0|1,"ms":N})"},
        {R"({"level":2,"ms":5})", -1, 0, "level is 0 or 1"},
        {R"({"level":"1","ms":5})", -1, 0, "level is 0 or 1"},
        {R"({"ms":0})", -1, 0, "ms is a whole number from 1 to 3600000"},
        {R"({"ms":1.5})", -1, 0, "ms is a whole number from 1 to 3600000"},
        {R"({"ms":5,"pin":2})", -1, 0, "unknown field 'pin' in a pulse"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto pulse = zm::Parse_Pulse(c.payload, error);
        if (c.level < 0) {
            EXPECT_FALSE(pulse) << c.payload;
            EXPECT_EQ(error, c.error) << c.payload;
            continue;
        }
        ASSERT_TRUE(pulse) << c.payload << ": " << error;
        EXPECT_EQ(pulse->level, c.level) << c.payload;
        EXPECT_EQ(pulse->ms, c.ms) << c.payload;
    }
}

// The arguments are pin, name, edge, level, count, then seconds and nanoseconds since the epoch.
// The time is written in UTC with nine fraction digits, so 0 s and 5 ns end in "00.000000005Z". An
// empty name is published as JSON null, not "".
TEST(Topics, EventAndErrorPayloads)
{
    EXPECT_EQ(zm::Event_Payload(11, "door", "rising", 1, 5, 1797329045, 120034567),
              R"({"pin":11,"name":"door","edge":"rising","level":1,"count":5,)"
              R"("time":"2026-12-15T10:04:05.120034567Z"})");
    EXPECT_EQ(zm::Event_Payload(2, "", "falling", 0, 1, 0, 5),
              R"({"pin":2,"name":null,"edge":"falling","level":0,"count":1,)"
              R"("time":"1970-01-01T00:00:00.000000005Z"})");
    EXPECT_EQ(zm::Error_Payload("p/11/set", "refused", "pin 11 is not an output"),
              R"({"topic":"p/11/set","code":"refused","error":"pin 11 is not an output"})");
    // Whatever arrives in a topic or message stays valid JSON.
    EXPECT_TRUE(json::accept(zm::Error_Payload("p/\"x\xff", "bad_payload", "\x01")));
}

// The direction picks the component. An output becomes a switch with a command_topic and
// state_on/state_off. An input becomes a binary_sensor with no command_topic and
// payload_on/payload_off. Topic, unique_id and state_topic all use the two-digit pin. With an
// empty name, an output is titled "Output NN".
TEST(Topics, DiscoveryFollowsTheDirection)
{
    const zm::Discovery d{"homeassistant", "b1", "zr4dido/b1", "1.00", ""};
    EXPECT_EQ(zm::Discovery_Topic(d, false, 11),
              "homeassistant/binary_sensor/zr4dido_b1/11/config");
    EXPECT_EQ(zm::Discovery_Topic(d, true, 1), "homeassistant/switch/zr4dido_b1/01/config");

    const json sensor = json::parse(zm::Discovery_Payload(d, false, 11, "door", ""));
    EXPECT_EQ(sensor["name"], "door");
    EXPECT_EQ(sensor["unique_id"], "zr4dido_b1_11");
    EXPECT_EQ(sensor["state_topic"], "zr4dido/b1/11");
    EXPECT_FALSE(sensor.contains("command_topic"));
    EXPECT_EQ(sensor["payload_on"], "1");
    EXPECT_EQ(sensor["payload_off"], "0");
    EXPECT_EQ(sensor["availability_topic"], "zr4dido/b1/status");
    EXPECT_EQ(sensor["payload_available"], "online");
    EXPECT_EQ(sensor["payload_not_available"], "offline");
    // Each entity of a board carries the same device block and identifier, so they group under one
    // device.
    const json device = {{"identifiers", {"zr4dido_b1"}},
                         {"name", "ZR4 b1"},
                         {"manufacturer", "ZR4_DIDO"},
                         {"model", "ZR4"},
                         {"sw_version", "1.00"}};
    EXPECT_EQ(sensor["device"], device);

    const json output = json::parse(zm::Discovery_Payload(d, true, 1, "", ""));
    EXPECT_EQ(output["name"], "Output 01");
    EXPECT_EQ(output["unique_id"], "zr4dido_b1_01");
    EXPECT_EQ(output["state_topic"], "zr4dido/b1/01");
    EXPECT_EQ(output["command_topic"], "zr4dido/b1/01/set");
    EXPECT_EQ(output["state_on"], "1");
    EXPECT_EQ(output["state_off"], "0");
    EXPECT_EQ(output["device"], device);
}

// Home Assistant's current schema: default_entity_id (object_id is gone),
// the origin block, the device's configuration_url, and a device_class of
// the component only.
TEST(Topics, DiscoveryHasTheCurrentSchema)
{
    // The hyphen in board "cab-7" stays in identifiers ("zr4dido_cab-7") but becomes '_' in
    // default_entity_id. The last constructor field becomes the device's configuration_url.
    const zm::Discovery d{"homeassistant", "cab-7", "zr4dido/cab-7", "1.00",
                          "http://cab7.example:8080/"};
    const json sensor = json::parse(zm::Discovery_Payload(d, false, 11, "door", "door"));
    EXPECT_FALSE(sensor.contains("object_id"));
    EXPECT_EQ(sensor["default_entity_id"], "binary_sensor.zr4dido_cab_7_11");
    EXPECT_EQ(sensor["device_class"], "door");
    EXPECT_EQ(sensor["origin"], json({{"name", "zr4-dido-mqtt"}, {"sw_version", "1.00"}}));
    EXPECT_EQ(sensor["device"]["configuration_url"], "http://cab7.example:8080/");
    EXPECT_EQ(sensor["device"]["identifiers"], json({"zr4dido_cab-7"}));

    // (output, device_class given, device_class published: "" for none)
    const struct {
        // A device_class is published only when it suits the component: door, motion and window
        // for a binary_sensor, outlet and switch for a switch. Any other value leaves the key out.
        bool output;
        const char* given;
        const char* published;
    } cases[] = {
        {false, "motion", "motion"}, {false, "window", "window"},
        {false, "outlet", ""},       {false, "", ""},
        {true, "outlet", "outlet"},  {true, "switch", "switch"},
        {true, "door", ""},          {true, "", ""},
    };
    for (const auto& c : cases) {
        const json config = json::parse(zm::Discovery_Payload(d, c.output, 1, "", c.given));
        // value() returns "" when the key is absent, which stands for "none" in the table.
        EXPECT_EQ(config.value("device_class", ""), c.published) << c.output << " " << c.given;
        EXPECT_EQ(config["default_entity_id"],
                  std::string(c.output ? "switch" : "binary_sensor") + ".zr4dido_cab_7_01");
    }

    // No panel: no configuration_url; board names that read badly as entity ids.
    const struct {
        // In entity ids, runs of '-' become one '_' and leading or trailing separators are
        // dropped. For example, "a--b" gives "a_b" and "-x_" gives "x". A board of only "_" leaves
        // nothing, so the id goes straight from "zr4dido" to the pin.
        const char* board;
        const char* entity;
    } boards[] = {{"b1", "switch.zr4dido_b1_02"},
                  {"a--b", "switch.zr4dido_a_b_02"},
                  {"-x_", "switch.zr4dido_x_02"},
                  {"_", "switch.zr4dido_02"}};
    for (const auto& b : boards) {
        // The empty last field means no panel, so configuration_url must be absent.
        const zm::Discovery plain{"homeassistant", b.board, "p", "1.00", ""};
        const json config = json::parse(zm::Discovery_Payload(plain, true, 2, "", ""));
        EXPECT_EQ(config["default_entity_id"], b.entity);
        EXPECT_FALSE(config["device"].contains("configuration_url"));
    }
}

} // namespace
