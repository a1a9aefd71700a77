// The shared vocabulary and zr4-didoctl's command line and output, without a
// daemon: which request each command line sends, which it refuses, and the
// lines each reply becomes.
#include <gtest/gtest.h>

#include "ctl.h"
#include "protocol.h"

namespace {

namespace zp = zr4::protocol;
using zp::Json;
using zr4::didoctl::Invocation;
using zr4::didoctl::Parse_Command_Line;

TEST(Protocol, PinNumbersAndNames)
{
    const zp::Pin_Names names = {"lamp", "", "", "", "door", "", "", ""};
    struct Case {
        const char* text;
        int index;
    };
    for (const Case& c :
         {Case{"1", 0}, Case{"01", 0}, Case{"04", 3}, Case{"11", 4}, Case{"14", 7}, Case{"lamp", 0},
          Case{"door", 4}, Case{"05", -1}, Case{"0", -1}, Case{"10", -1}, Case{"011", -1},
          Case{"+1", -1}, Case{"", -1}, Case{" 1", -1}, Case{"Door", -1}, Case{"window", -1}}) {
        EXPECT_EQ(zp::Find_Pin(c.text, names), c.index) << "'" << c.text << "'";
    }
    EXPECT_EQ(zp::Find_Pin("", {}), -1) << "an unnamed pin is not found by the empty name";
    EXPECT_EQ(zp::Text_Of_Index(0), "01");
    EXPECT_EQ(zp::Text_Of_Index(7), "14");
    EXPECT_EQ(zp::Number_Of_Index(4), 11);
}

TEST(Protocol, Names)
{
    for (const char* good :
         {"a", "door", "door_2", "x-1", "1a", "abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_TRUE(zp::Valid_Pin_Name(good)) << good;
    }
    for (const char* bad : {"", "11", "007", "-door", "--json", "Door", "do or", "dör", "a.b",
                            "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(zp::Valid_Pin_Name(bad)) << bad;
    }
}

// Format_Time pads the nanoseconds to nine digits, so 5 ns reads .000000005 and not .5, and
// 999999999 ns after second 0 stays below one second.
TEST(Protocol, TimeHasNineDigitsOfNanoseconds)
{
    EXPECT_EQ(zp::Format_Time(1700000000, 5), "1700000000.000000005");
    EXPECT_EQ(zp::Format_Time(0, 999999999), "0.999999999");
}

// Each case pairs epoch seconds and nanoseconds with the expected UTC text. The fraction always
// has nine digits, even when it is zero, and 1000 ns reads .000001000.
TEST(Protocol, EdgeTimesAreRfc3339InUtcWithNanoseconds)
{
    const struct {
        std::int64_t sec;
        long nsec;
        const char* text;
    } cases[] = {
        {0, 0, "1970-01-01T00:00:00.000000000Z"},
        {0, 5, "1970-01-01T00:00:00.000000005Z"},
        {1700000000, 123456789, "2023-11-14T22:13:20.123456789Z"},
        {1797329045, 120034567, "2026-12-15T10:04:05.120034567Z"},
        {951782400, 999999999, "2000-02-29T00:00:00.999999999Z"}, // a leap day
        {4102444799, 1000, "2099-12-31T23:59:59.000001000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zp::Rfc3339_Time(c.sec, c.nsec), c.text) << c.sec;
    }
}

// To_Line must not throw on a string that is not UTF-8. The lone 0xFF byte comes out as U+FFFD,
// written as the bytes EF BF BD, and the rest of the text is kept.
TEST(Protocol, LinesNeverThrowOnBadText)
{
    Json message = {{"error", std::string("bad \xff byte")}};
    EXPECT_EQ(zp::To_Line(message), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Parse_Json reports the first key repeated within one object, at any depth, and compares keys
// after escapes are decoded. A duplicate discards the value. Text that is not JSON is also
// discarded, with no key reported.
TEST(Protocol, ParseJsonRefusesAKeyGivenTwice)
{
    struct Case {
        const char* text;
        bool valid;
        const char* duplicate; // the key found twice, or nullptr
    };
    const Case cases[] = {
        {R"({"level":0,"level":1})", false, "level"},
        {R"({"cmd":"set","pins":[{"pin":1,"level":0,"level":1}]})", false, "level"},
        {R"({"a":{"b":{"c":1,"c":2}}})", false, "c"},
        {R"({"level":0,"\u006cevel":1})", false, "level"}, // the same key, escaped
        {R"({"":0,"":1})", false, ""},
        {R"([{"x":1},{"y":2,"y":3}])", false, "y"},
        {R"({"a":1,"b":2,"a":3,"b":4})", false, "a"}, // the first one found
        // Sound: the same key in different objects, an object's key inside
        // its value, an array between them.
        {R"({"pins":[{"pin":1,"level":0},{"pin":2,"level":1}]})", true, nullptr},
        {R"({"id":{"id":{"id":1}},"x":[{"id":2}],"y":{"id":3}})", true, nullptr},
        {R"({"a":[{"b":1}],"b":2})", true, nullptr},
        {R"({"Level":0,"level":1})", true, nullptr},
        {"[1,2]", true, nullptr},
        // Not JSON at all: no key found twice.
        {R"({"a":1,)", false, nullptr},
        {"hello", false, nullptr},
    };
    for (const Case& c : cases) {
        const zp::Parsed_Json parsed = zp::Parse_Json(c.text);
        // Valid means the parsed value was kept. Every case with a duplicate key expects a
        // discarded value as well as the key.
        EXPECT_EQ(!parsed.value.is_discarded(), c.valid) << c.text;
        EXPECT_EQ(parsed.duplicate_key.has_value(), c.duplicate != nullptr) << c.text;
        // Comparing only when both sides have a key means a missing report fails on the check
        // above, not by reading an empty optional.
        if (c.duplicate != nullptr && parsed.duplicate_key) {
            EXPECT_EQ(*parsed.duplicate_key, c.duplicate) << c.text;
        }
        if (c.valid) {
            // When the text is sound, Parse_Json must give exactly what the library's own parser
            // gives.
            EXPECT_EQ(parsed.value, Json::parse(c.text)) << c.text;
        }
    }
}

// Parses a command line that is expected to be good. Any error message fails the calling test, and
// only the request object is returned.
Json Request_Of(const std::vector<std::string>& args)
{
    std::string error;
    const Invocation inv = Parse_Command_Line(args, error);
    EXPECT_EQ(error, "") << testing::PrintToString(args);
    return inv.request;
}

// Each case is an argument list after the program name and the exact line its request becomes. Pin
// numbers turn into JSON numbers without the leading zero ("04" gives 4), names stay strings, and
// --json, -v and -n never reach the request. "pulses PIN" becomes a get and "pulses PIN=COUNT" a
// preset.
TEST(Ctl, RequestsOfEachCommand)
{
    struct Case {
        std::vector<std::string> args;
        const char* request;
    };
    const Case cases[] = {
        {{"get"}, R"({"cmd":"get"})"},
        {{"get", "11", "1", "door"}, R"({"cmd":"get","pins":[11,1,"door"]})"},
        {{"set", "01=1", "lamp=0"},
         R"({"cmd":"set","pins":[{"pin":1,"level":1},{"pin":"lamp","level":0}]})"},
        {{"mode", "12=out", "13=in", "14=out:1"},
         R"({"cmd":"mode","pins":[{"pin":12,"direction":"out"},{"pin":13,"direction":"in"},)"
         R"({"pin":14,"direction":"out","level":1}]})"},
        {{"mon"}, R"({"cmd":"mon"})"},
        {{"mon", "11", "--edge", "rising", "-n", "3"},
         R"({"cmd":"mon","pins":[11],"edge":"rising"})"},
        {{"mon", "--edge=falling", "door"}, R"({"cmd":"mon","pins":["door"],"edge":"falling"})"},
        {{"wait", "door", "high"}, R"({"cmd":"wait","pin":"door","until":"high"})"},
        {{"wait", "11", "falling", "--timeout", "250"},
         R"({"cmd":"wait","pin":11,"until":"falling","timeout_ms":250})"},
        {{"pulse", "lamp=1", "2000"}, R"({"cmd":"pulse","pin":"lamp","level":1,"ms":2000})"},
        {{"pulse", "04=0", "1"}, R"({"cmd":"pulse","pin":4,"level":0,"ms":1})"},
        {{"pulse", "4=1", "3600000"}, R"({"cmd":"pulse","pin":4,"level":1,"ms":3600000})"},
        {{"--json", "status"}, R"({"cmd":"status"})"},
        {{"get", "-v", "11"}, R"({"cmd":"get","pins":[11]})"},
        {{"pulses", "door"}, R"({"cmd":"get","pins":["door"]})"},
        {{"pulses", "11"}, R"({"cmd":"get","pins":[11]})"},
        {{"pulses", "11=0"}, R"({"cmd":"preset","pin":11,"pulses":0})"},
        {{"pulses", "door=4294967295"}, R"({"cmd":"preset","pin":"door","pulses":4294967295})"},
        {{"status", "--json"}, R"({"cmd":"status"})"},
        {{"unlatch", "door"}, R"({"cmd":"unlatch","pin":"door"})"},
        {{"unlatch", "11"}, R"({"cmd":"unlatch","pin":11})"},
        {{"get", "-v", "11"}, R"({"cmd":"get","pins":[11]})"},
    };
    // The comparison is on To_Line's text, so key order and number formatting are checked as well
    // as content.
    for (const Case& c : cases) {
        EXPECT_EQ(zp::To_Line(Request_Of(c.args)), c.request) << testing::PrintToString(c.args);
    }
}

// Options may come before, between or after the command and its operands, either as "--opt value"
// or as "--opt=value".
TEST(Ctl, OptionsAnywhere)
{
    std::string error;
    Invocation inv = Parse_Command_Line(
        {"mon", "-n", "2", "--socket", "/tmp/s", "--idle-timeout=50", "--json", "13"}, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(inv.socket, "/tmp/s");
    EXPECT_TRUE(inv.json);
    EXPECT_EQ(inv.count, 2);
    EXPECT_EQ(inv.idle_timeout_ms, 50);
    EXPECT_EQ(inv.command, "mon");

    // The values each option takes when the command line gives none.
    inv = Parse_Command_Line({"get"}, error);
    EXPECT_EQ(inv.socket, "/run/zr4-dido/zr4-didod.sock");
    EXPECT_FALSE(inv.json);
    EXPECT_EQ(inv.count, 0);
    EXPECT_EQ(inv.idle_timeout_ms, -1);

    // After "--" every word is an operand, so "--json" is looked up as a pin and is not found.
    inv = Parse_Command_Line({"get", "--", "--json"}, error);
    EXPECT_NE(error, "") << "after --, --json is a pin";

    // Cleared so that the next check sees only what the next call writes.
    error.clear();
    // --help turns the invocation into help even after a complete command and another option. -h
    // does the same, and --version selects the version action.
    inv = Parse_Command_Line({"--socket=/x", "get", "--help"}, error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(inv.action, Invocation::Action::help);
    inv = Parse_Command_Line({"-h"}, error);
    EXPECT_EQ(inv.action, Invocation::Action::help);
    inv = Parse_Command_Line({"--version"}, error);
    EXPECT_EQ(inv.action, Invocation::Action::version);
}

// Messages are matched as substrings, so a case such as "wait needs" only fixes the start of the
// message. Options that belong to one command are refused on the others, and "-n 0" shows that the
// count starts at 1.
TEST(Ctl, BadCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{}, "no command"},
        {{"--json"}, "no command"},
        {{"frob"}, "unknown command 'frob'"},
        {{"get", "05"}, "unknown pin '05'"},
        {{"get", "Door"}, "unknown pin 'Door'"},
        {{"set"}, "set needs PIN=LEVEL"},
        {{"set", "01"}, "expected PIN=LEVEL: '01'"},
        {{"set", "01=2"}, "a level is 0 or 1"},
        {{"set", "01=high"}, "a level is 0 or 1"},
        {{"set", "99=1"}, "unknown pin '99'"},
        {{"mode", "11=input"}, "a mode is in, out, out:0 or out:1"},
        {{"mode"}, "mode needs PIN=in|out|out:LEVEL"},
        {{"wait", "11"}, "wait needs PIN and"},
        {{"wait", "11", "up"}, "wait for rising, falling, high or low, not 'up'"},
        {{"wait", "11", "high", "extra"}, "wait needs"},
        {{"status", "11"}, "status takes no operands"},
        {{"pulse", "01=1"}, "pulse needs PIN=LEVEL and MS"},
        {{"pulse", "01=1", "5", "6"}, "pulse needs PIN=LEVEL and MS"},
        {{"pulse", "01", "5"}, "expected PIN=LEVEL: '01'"},
        {{"pulse", "01=2", "5"}, "a level is 0 or 1"},
        {{"pulse", "05=1", "5"}, "unknown pin '05'"},
        {{"pulse", "01=1", "0"}, "a pulse lasts 1 to 3600000 ms: '0'"},
        {{"pulse", "01=1", "3600001"}, "a pulse lasts 1 to 3600000 ms: '3600001'"},
        {{"pulse", "01=1", "1s"}, "a pulse lasts 1 to 3600000 ms: '1s'"},
        {{"mon", "--edge", "up"}, "--edge takes rising, falling or both"},
        {{"mon", "-n", "0"}, "-n takes a whole number from 1"},
        {{"mon", "-n", "x"}, "-n takes a whole number"},
        {{"mon", "--idle-timeout", "-5"}, "--idle-timeout takes a whole number"},
        {{"mon", "-n"}, "-n needs a value"},
        {{"get", "--timeout", "5"}, "--timeout is an option of wait"},
        {{"wait", "11", "high", "--edge", "rising"}, "--edge is an option of mon"},
        {{"get", "-x"}, "unknown option '-x'"},
        {{"get", "--json=1"}, "--json takes no value"},
        {{"--socket=", "get"}, "--socket needs a path"},
        {{"unlatch"}, "unlatch needs one PIN"},
        {{"unlatch", "11", "12"}, "unlatch needs one PIN"},
        {{"unlatch", "05"}, "unknown pin '05'"},
        {{"pulses"}, "pulses needs PIN or PIN=COUNT"},
        {{"pulses", "11", "12"}, "pulses needs PIN or PIN=COUNT"},
        {{"pulses", "05"}, "unknown pin '05'"},
        {{"pulses", "11=4294967296"}, "a count is a whole number from 0 to 4294967295"},
        {{"pulses", "11=-1"}, "a count is a whole number"},
        {{"pulses", "11=x"}, "a count is a whole number"},
        {{"pulses", "11="}, "a count is a whole number"},
        {{"status", "-v"}, "-v is an option of get"},
    };
    for (const Case& c : cases) {
        std::string error;
        Parse_Command_Line(c.args, error);
        // find() is used so the message may carry more text around the expected words.
        EXPECT_NE(error.find(c.message), std::string::npos)
            << testing::PrintToString(c.args) << " gave '" << error << "'";
    }
}

// In plain form Pin_Line prints pin, name, direction and level, with the pin as two digits and "-"
// for a null name. In JSON form it prints the reply object as it came.
TEST(Ctl, OutputLines)
{
    const Json pin = Json::parse(R"({"pin":11,"name":"door","direction":"in","level":1})");
    EXPECT_EQ(zr4::didoctl::Pin_Line(pin, false), "11 door in 1");
    EXPECT_EQ(zr4::didoctl::Pin_Line(pin, true),
              R"({"pin":11,"name":"door","direction":"in","level":1})");
    const Json unnamed = Json::parse(R"({"pin":2,"name":null,"direction":"out","level":0})");
    EXPECT_EQ(zr4::didoctl::Pin_Line(unnamed, false), "02 - out 0");
    EXPECT_EQ(zr4::didoctl::Pin_Line(unnamed, true),
              R"({"pin":2,"name":null,"direction":"out","level":0})");

    // -v: what the daemon measures on an input; nothing more on an output.
    const Json measured =
        Json::parse(R"({"pin":11,"name":"door","direction":"in","level":1,"pulses":1234,)"
                    R"("frequency_hz":9.996,"high_ms":25,"low_ms":75,"latched":true})");
    // Without the third argument the measures are left out of the plain line, even when the reply
    // has them.
    EXPECT_EQ(zr4::didoctl::Pin_Line(measured, false), "11 door in 1");
    // Verbose plain form appends the measures as key=value pairs. The frequency has two decimals
    // (9.996 becomes 10.00) and latched is 1 or 0.
    EXPECT_EQ(zr4::didoctl::Pin_Line(measured, false, true),
              "11 door in 1 pulses=1234 frequency_hz=10.00 high_ms=25 low_ms=75 latched=1");
    EXPECT_EQ(zr4::didoctl::Pin_Line(measured, true, true),
              R"({"pin":11,"name":"door","direction":"in","level":1,"pulses":1234,)"
              R"("frequency_hz":9.996,"high_ms":25,"low_ms":75,"latched":true})");
    // An output has no measures, so verbose adds nothing to it.
    EXPECT_EQ(zr4::didoctl::Pin_Line(unnamed, false, true), "02 - out 0");
    EXPECT_EQ(zr4::didoctl::Pin_Line(unnamed, true, true),
              R"({"pin":2,"name":null,"direction":"out","level":0})");
    // Pulses_Line keeps only pin, name and pulses, and drops direction, level and the other
    // measures.
    EXPECT_EQ(zr4::didoctl::Pulses_Line(measured, false), "11 door 1234");
    EXPECT_EQ(zr4::didoctl::Pulses_Line(measured, true),
              R"({"pin":11,"name":"door","pulses":1234})");
    // A preset's reply has "ok" in front and a null name; the plain line still reads pin, "-" and
    // the count.
    EXPECT_EQ(zr4::didoctl::Pulses_Line(
                  Json::parse(R"({"ok":true,"pin":2,"name":null,"pulses":0})"), false),
              "02 - 0")
        << "a preset's reply";

    // Event_Line prints time, pin, name and edge in plain form. In JSON form it merges sec and
    // nsec into one "time" number with nine decimals and drops the "event" field.
    const Json event = Json::parse(R"({"event":"edge","pin":11,"name":"door","edge":"rising",)"
                                   R"("level":1,"count":7,"sec":1700000000,"nsec":42})");
    EXPECT_EQ(zr4::didoctl::Event_Line(event, false), "1700000000.000000042 11 door rising");
    const std::string json = zr4::didoctl::Event_Line(event, true);
    EXPECT_EQ(json, R"({"time":1700000000.000000042,"pin":11,"name":"door","edge":"rising",)"
                    R"("level":1,"count":7})");
    // Parsed with exceptions off: a number with nine decimals must still be valid JSON.
    EXPECT_FALSE(Json::parse(json, nullptr, false).is_discarded()) << "valid JSON";
}

// What wait prints: the edge it waited for as mon prints it, or the level
// that held already.
TEST(Ctl, WaitLines)
{
    // With an edge in the reply, the line is printed as an event. Without one, "-" takes the place
    // of the time and the level is printed as high or low. The JSON form then sets time, edge and
    // count to null, so its keys are the same in both cases. Extra reply fields such as "id" or
    // the RFC 3339 "time" never appear.
    const struct {
        const char* reply;
        bool json;
        const char* line;
    } cases[] = {
        {R"({"ok":true,"pin":11,"name":"door","edge":"falling","level":0,"count":2,)"
         R"("sec":1700000000,"nsec":42,"time":"2023-11-14T22:13:20.000000042Z"})",
         false, "1700000000.000000042 11 door falling"},
        {R"({"ok":true,"pin":11,"name":"door","level":1})", false, "- 11 door high"},
        {R"({"ok":true,"pin":13,"name":null,"level":0,"id":"w"})", false, "- 13 - low"},
        {R"({"ok":true,"pin":11,"name":"door","edge":"rising","level":1,"count":3,)"
         R"("sec":1700000000,"nsec":5})",
         true,
         R"({"time":1700000000.000000005,"pin":11,"name":"door","edge":"rising","level":1,)"
         R"("count":3})"},
        {R"({"ok":true,"pin":11,"name":"door","level":1})", true,
         R"({"time":null,"pin":11,"name":"door","edge":null,"level":1,"count":null})"},
    };
    for (const auto& c : cases) {
        const std::string line = zr4::didoctl::Wait_Line(Json::parse(c.reply), c.json);
        EXPECT_EQ(line, c.line) << c.reply;
        if (c.json) {
            EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded()) << line;
        }
    }
}

// In plain form Status_Lines gives one labelled line per daemon field. Uptime is shown in seconds
// with three decimals (61005 ms is 61.005 s). A header follows, then one line per pin with its
// edges and pulses.
TEST(Ctl, StatusLines)
{
    const Json reply = Json::parse(
        R"({"ok":true,"id":3,"version":"1.00","pid":42,"uptime_ms":61005,"poll_ms":10,)"
        R"("clients":2,"max_clients":64,"pins":[{"pin":1,"name":"lamp","direction":"out",)"
        R"("level":1,"edges":4,"pulses":9},{"pin":11,"name":null,"direction":"in","level":0,)"
        R"("edges":0,"pulses":4294967295}]})");
    const std::vector<std::string> expected = {
        "version: 1.00",     "pid: 42",
        "uptime: 61.005 s",  "poll period: 10 ms",
        "clients: 2 of 64",  "pin name direction level edges pulses",
        "01 lamp out 1 4 9", "11 - in 0 0 4294967295"};
    EXPECT_EQ(zr4::didoctl::Status_Lines(reply, false), expected);
    // An input the daemon measures: its measure after the edges.
    Json measured = reply;
    measured["pins"][1].update(
        Json::parse(R"({"frequency_hz":0.5,"high_ms":1000,"low_ms":1000,"latched":false})"));
    EXPECT_EQ(zr4::didoctl::Status_Lines(measured, false).back(),
              "11 - in 0 0 4294967295 frequency_hz=0.50 high_ms=1000 low_ms=1000 latched=0");
    // The JSON form is a single line without "ok" that starts with version and pid.
    const auto json = zr4::didoctl::Status_Lines(reply, true);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].find("\"ok\""), std::string::npos);
    EXPECT_EQ(json[0].rfind(R"({"version":"1.00","pid":42,)", 0), 0u) << json[0];
}

// Five labelled lines and the pin header come first. Then polls, leases, pulses pending and modbus
// follow, which makes ten lines with no pins. The modbus exception counts keep the order of the
// reply's keys.
TEST(Ctl, StatusCounterLines)
{
    Json reply = Json::parse(
        R"({"ok":true,"version":"1.00","pid":42,"uptime_ms":61005,"poll_ms":10,"clients":2,)"
        R"("max_clients":64,"polls":6100,"polls_failed":3,"poll_last_us":61,)"
        R"("poll_total_us":452118,"leases":1,"lease_trips":2,"pulses_pending":4,)"
        R"("modbus":{"enabled":true,"clients":2,"requests":1204,"exceptions":)"
        R"({"01":0,"02":3,"03":0,"04":1,"0B":5},"watchdog_trips":7},"pins":[]})");
    std::vector<std::string> lines = zr4::didoctl::Status_Lines(reply, false);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
              (std::vector<std::string>{
                  "polls: 6100 (3 failed), last 61 us, total 452118 us", "leases: 1 (2 trips)",
                  "pulses pending: 4",
                  "modbus: 2 clients, 1204 requests, exceptions 01:0 02:3 03:0 04:1 0B:5, "
                  "watchdog trips 7"}));
    // A disabled modbus block shrinks to a single "off" line.
    reply["modbus"] = Json::parse(R"({"enabled":false})");
    EXPECT_EQ(zr4::didoctl::Status_Lines(reply, false).back(), "modbus: off");
    // A late_polls count, when present, adds a line straight after the polls line, so it lands at
    // index 7 and everything after it shifts down.
    reply["late_polls"] = 12;
    lines = zr4::didoctl::Status_Lines(reply, false);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[7], "late polls: 12") << "after the polls, when the daemon counts them";
}

// Status_Of_Error returns exit status 2 for the "timeout" code. Each other code shown, and a reply
// with no code, gives 1.
TEST(Ctl, ErrorStatuses)
{
    EXPECT_EQ(zr4::didoctl::Status_Of_Error(Json::parse(R"({"ok":false,"code":"timeout"})")), 2);
    EXPECT_EQ(zr4::didoctl::Status_Of_Error(Json::parse(R"({"ok":false,"code":"refused"})")), 1);
    EXPECT_EQ(zr4::didoctl::Status_Of_Error(Json::parse(R"({"ok":false,"code":"busy_board"})")), 1);
    EXPECT_EQ(zr4::didoctl::Status_Of_Error(Json::parse(R"({"ok":false})")), 1);
}

} // namespace
