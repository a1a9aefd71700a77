// zr4-dido-web's HTTP API without a server: each route and method to its
// target, each write body to its daemon request or its refusal, each daemon
// reply to its HTTP status and body; and which configuration changes a
// reload leaves for the next start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web_api.h"
#include "web_setup.h"

namespace zr4::web {
namespace {

// Two assets to route to; only their paths, "/" and "/panel.js", are matched below.
constexpr Asset ASSETS[] = {{"/", "text/html", "<html>"}, {"/panel.js", "text/javascript", "js"}};

// Each case is one method and URL with its expected target, and for a refusal its status and Allow
// value. Pin paths accept only POST, so a name such as lamp routes to a write and is judged later
// by Plan_Write. HEAD is accepted on /api/pins but not on /api/events. Unknown paths give 404 with
// no header, whatever the method.
TEST(Web_Api, Routes)
{
    struct Case {
        const char* method;
        const char* url;
        Target target;
        // 0 where the route is not refused.
        unsigned status; // of a refusal
        // Methods the path allows, for a 405; empty where the refusal carries no header.
        const char* allow;
    };
    const Case cases[] = {
        {"POST", "/api/pins/01", Target::write, 0, ""},
        {"POST", "/api/pins/lamp", Target::write, 0, ""},
        {"GET", "/api/pins/01", Target::refused, 405, "POST"},
        {"OPTIONS", "/api/pins/04", Target::refused, 405, "POST"},
        {"GET", "/api/events", Target::events, 0, ""},
        {"HEAD", "/api/events", Target::refused, 405, "GET"},
        {"GET", "/api/pins", Target::pins, 0, ""},
        {"HEAD", "/api/pins", Target::pins, 0, ""},
        {"DELETE", "/api/pins", Target::refused, 405, "GET, HEAD"},
        {"GET", "/metrics", Target::metrics, 0, ""},
        {"POST", "/metrics", Target::refused, 405, "GET, HEAD"},
        {"GET", "/", Target::asset, 0, ""},
        {"GET", "/panel.js", Target::asset, 0, ""},
        {"PUT", "/", Target::refused, 405, "GET, HEAD"},
        {"GET", "/nothing", Target::refused, 404, ""},
        {"POST", "/nothing", Target::refused, 404, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        const Route route = Route_Of(c.url, c.method, ASSETS);
        EXPECT_EQ(route.target, c.target);
        if (c.target == Target::refused) {
            EXPECT_EQ(route.refusal.status, c.status);
            EXPECT_EQ(route.refusal.content_type, JSON_TYPE);
            // The value is taken from the first header without checking its name, so a refusal
            // must put Allow first.
            const std::string allow =
                route.refusal.headers.empty() ? "" : route.refusal.headers.front().second;
            EXPECT_EQ(allow, c.allow);
        }
        if (c.target == Target::asset) {
            // An ASSERT inside the loop ends the whole test on its first failure.
            ASSERT_NE(route.asset, nullptr);
            EXPECT_EQ(std::string(route.asset->path), c.url);
        }
    }
    // The text after /api/pins/ is kept as written in pin_text for Plan_Write to check.
    EXPECT_EQ(Route_Of("/api/pins/11", "POST", ASSETS).pin_text, "11");
}

// A write that passes every check: a JSON content type, no origin, not read-only, a body within
// size and tls off. The refusal tests change one field of it at a time.
Write_Input Json_Write(const std::string& pin, const std::string& body)
{
    return {.pin_text = pin,
            .origin = "",
            .host = "127.0.0.1:8080",
            .content_type = "application/json",
            .body = body,
            .too_large = false,
            .tls = false,
            .read_only = false};
}

TEST(Web_Api, Write_Bodies_Become_Daemon_Requests)
{
    // Each JSON body for pin 01, paired with the daemon request line it becomes. The kind of
    // request follows the fields present: level alone gives set, direction gives mode (level
    // optional), pulse_ms with level gives pulse, pulses gives preset and latched false gives
    // unlatch. Key order in the expected lines is the order To_Line writes.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"level":1})", R"({"cmd":"set","pins":[{"pin":1,"level":1}]})"},
        {R"({"level":0})", R"({"cmd":"set","pins":[{"pin":1,"level":0}]})"},
        {R"({"direction":"in"})", R"({"cmd":"mode","pins":[{"pin":1,"direction":"in"}]})"},
        {R"({"direction":"out","level":1})",
         R"({"cmd":"mode","pins":[{"pin":1,"direction":"out","level":1}]})"},
        // The daemon refuses it (bad_request), with the same words as before.
        {R"({"direction":"in","level":1})",
         R"({"cmd":"mode","pins":[{"pin":1,"direction":"in","level":1}]})"},
        {R"({"pulse_ms":600,"level":1})", R"({"cmd":"pulse","pin":1,"level":1,"ms":600})"},
        {R"({"pulse_ms":3600000,"level":0})", R"({"cmd":"pulse","pin":1,"level":0,"ms":3600000})"},
        {R"({"pulses":0})", R"({"cmd":"preset","pin":1,"pulses":0})"},
        {R"({"pulses":4294967295})", R"({"cmd":"preset","pin":1,"pulses":4294967295})"},
        {R"({"latched":false})", R"({"cmd":"unlatch","pin":1})"},
    };
    for (const auto& [body, command] : cases) {
        SCOPED_TRACE(body);
        const Write_Plan plan = Plan_Write(Json_Write("01", body));
        // The streamed body is read only when the assertion fails, which is when refusal holds a
        // value.
        ASSERT_FALSE(plan.refusal) << plan.refusal->body;
        EXPECT_EQ(protocol::To_Line(plan.command), command);
        // The pin text 01 becomes pin number 1.
        EXPECT_EQ(plan.pin, 1);
    }
    // "14" gives 14, so the pin text is read as a decimal number.
    EXPECT_EQ(Plan_Write(Json_Write("14", R"({"level":1})")).pin, 14);
}

// Each case is a write that differs from the good one in one way, with the expected status and a
// piece of text the refusal body must contain.
TEST(Web_Api, Writes_Refused)
{
    struct Case {
        Write_Input input;
        unsigned status;
        const char* text;
    };
    // Builds a case input from the good write for pin 01 with the given body, then applies change
    // to it; same changes nothing.
    const auto with = [](const char* body, auto change) {
        Write_Input input = Json_Write("01", body);
        change(input);
        return input;
    };
    const auto same = [](Write_Input&) {};
    // One millisecond past protocol::MAX_PULSE_MS, so the bound is tested without writing its
    // value here.
    const std::string too_long_pulse =
        R"({"pulse_ms":)" + std::to_string(protocol::MAX_PULSE_MS + 1) + R"(,"level":1})";
    // 403 for read-only or a foreign origin, including an https origin on the same host and port
    // while tls is off; 415 for another content type; 413 when the body is too large; 404 when the
    // pin text names no pin ('1', '05' and 'lamp' all fail). Every malformed body gets 400. pulses
    // must be a whole number from 0 to 4294967295 and stand alone, so 4294967296 fails, and
    // latched must be false and alone.
    const Case cases[] = {
        {with(R"({"level":1})", [](Write_Input& i) { i.read_only = true; }), 403, "read-only"},
        {with(R"({"level":1})", [](Write_Input& i) { i.origin = "http://evil.example"; }), 403,
         "own pages"},
        {with(R"({"level":1})", [](Write_Input& i) { i.origin = "https://127.0.0.1:8080"; }), 403,
         "own pages"},
        {with(R"({"level":1})", [](Write_Input& i) { i.content_type = "text/plain"; }), 415,
         "application/json"},
        {with(R"({"level":1})", [](Write_Input& i) { i.too_large = true; }), 413, "4096"},
        {with(R"({"level":1})", [](Write_Input& i) { i.pin_text = "1"; }), 404, "no pin '1'"},
        {with(R"({"level":1})", [](Write_Input& i) { i.pin_text = "05"; }), 404, "no pin"},
        {with(R"({"level":1})", [](Write_Input& i) { i.pin_text = "lamp"; }), 404, "no pin"},
        {with("level=1", same), 400, "not JSON"},
        {with("[1]", same), 400, "the body is a JSON object"},
        {with(R"({"level":2})", same), 400, "level is 0 or 1"},
        {with(R"({"level":"1"})", same), 400, "level is 0 or 1"},
        {with(R"({"colour":"red"})", same), 400, "unknown field 'colour'"},
        {with("{}", same), 400, "expected"},
        {with(R"({"direction":"sideways"})", same), 400, "direction is"},
        {with(R"({"direction":"out","level":3})", same), 400, "level is 0 or 1"},
        {with(R"({"pulse_ms":0,"level":1})", same), 400, "pulse_ms is a whole number from 1 to"},
        {with(too_long_pulse.c_str(), same), 400, "pulse_ms"},
        {with(R"({"pulse_ms":"9","level":1})", same), 400, "pulse_ms"},
        {with(R"({"pulse_ms":500,"direction":"out","level":1})", same), 400, "no direction"},
        {with(R"({"pulse_ms":500})", same), 400, "level is missing"},
        {with(R"({"level":0,"level":1})", same), 400, "key 'level' given twice"},
        {with(R"({"pulses":0})", [](Write_Input& i) { i.read_only = true; }), 403, "read-only"},
        {with(R"({"latched":false})", [](Write_Input& i) { i.read_only = true; }), 403,
         "read-only"},
        {with(R"({"pulses":0})", [](Write_Input& i) { i.origin = "http://evil.example"; }), 403,
         "own pages"},
        {with(R"({"pulses":-1})", same), 400, "pulses is a whole number from 0 to 4294967295"},
        {with(R"({"pulses":4294967296})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":18446744073709551615})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":1.5})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":"7"})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":null})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":7,"level":1})", same), 400, "alone"},
        {with(R"({"pulses":7,"latched":false})", same), 400, "pulses is a whole number"},
        {with(R"({"pulses":1,"pulses":2})", same), 400, "key 'pulses' given twice"},
        {with(R"({"latched":true})", same), 400, "latched is false (it clears the latch), alone"},
        {with(R"({"latched":0})", same), 400, "latched is false"},
        {with(R"({"latched":"false"})", same), 400, "latched is false"},
        {with(R"({"latched":false,"direction":"in"})", same), 400, "alone"},
    };
    // For each case, the status, the JSON content type and a piece of the body text are checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.pin_text + " " + c.input.body);
        const Write_Plan plan = Plan_Write(c.input);
        ASSERT_TRUE(plan.refusal);
        EXPECT_EQ(plan.refusal->status, c.status);
        EXPECT_EQ(plan.refusal->content_type, JSON_TYPE);
        EXPECT_NE(plan.refusal->body.find(c.text), std::string::npos) << plan.refusal->body;
    }
    // Its own origin may write; so may a client that names none.
    Write_Input own = Json_Write("01", R"({"level":1})");
    own.origin = "http://127.0.0.1:8080";
    EXPECT_FALSE(Plan_Write(own).refusal);
    // A charset parameter after application/json still counts as JSON.
    own.content_type = "application/json; charset=utf-8";
    EXPECT_FALSE(Plan_Write(own).refusal);
}

// A daemon error reply whose error text is "because " plus the code, so the tests can see that
// text carried into the body while ok and code are dropped.
Json Error_Reply(const char* code)
{
    return {{"ok", false}, {"code", code}, {"error", std::string("because ") + code}};
}

// Each daemon error code maps to one HTTP status, and every code about load, time or a missing
// daemon gives 503. The same status and body come back whether the code is in the reply to the
// write, in the status read after it, or in a pins request.
TEST(Web_Api, Daemon_Codes_Become_Statuses)
{
    const std::pair<const char*, unsigned> cases[] = {
        {"bad_request", 400}, {"unknown_pin", 404}, {"refused", 409},  {"busy_board", 503},
        {"busy", 503},        {"no_daemon", 503},   {"too_long", 503}, {"timeout", 503},
    };
    const Json good_status = {{"ok", true}, {"pins", Json::array()}};
    for (const auto& [code, status] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(Status_Of(Error_Reply(code)), status);
        const Json expected_body = {{"error", std::string("because ") + code}};
        // Write_Response takes the reply to the write, then a status reply, then the pin to
        // report; an error in either reply becomes the response.
        for (const Response& response : {Write_Response(Error_Reply(code), good_status, 1),
                                         Write_Response(Json{{"ok", true}}, Error_Reply(code), 1),
                                         Pins_Response(Error_Reply(code))}) {
            EXPECT_EQ(response.status, status);
            EXPECT_EQ(response.content_type, JSON_TYPE);
            // The body is the error alone, as one JSON line ending in a newline.
            EXPECT_EQ(response.body, protocol::To_Line(expected_body) + "\n");
        }
    }
}

// Pins_Response keeps each pin's known fields in a fixed order and drops unknown ones such as x
// and the top-level poll_ms. Write_Response returns only the written pin's entry. Metrics report
// up 1 for an ok status and 0 for an error reply. Sse writes an event line, a data line and a
// blank line.
TEST(Web_Api, Replies_Become_Responses)
{
    const Json status = {
        {"ok", true},
        {"pins",
         {{{"pin", 1},
           {"name", "lamp"},
           {"direction", "out"},
           {"level", 1},
           {"edges", 0},
           {"x", 1}},
          {{"pin", 11}, {"name", ""}, {"direction", "in"}, {"level", 0}, {"edges", 7}}}},
        {"poll_ms", 10}};
    const std::string lamp = R"({"pin":1,"name":"lamp","direction":"out","level":1,"edges":0})";
    const std::string eleven = R"({"pin":11,"name":"","direction":"in","level":0,"edges":7})";
    const Response pins = Pins_Response(status);
    EXPECT_EQ(pins.status, 200U);
    EXPECT_EQ(pins.body, R"({"pins":[)" + lamp + "," + eleven + "]}\n");
    const Response write = Write_Response(Json{{"ok", true}}, status, 11);
    EXPECT_EQ(write.status, 200U);
    EXPECT_EQ(write.body, eleven + "\n");
    // Web_Counters{} gives counters that start at their defaults, so only the status affects the
    // checked lines.
    const Response metrics = Metrics_Response(status, Web_Counters{});
    EXPECT_EQ(metrics.content_type, METRICS_TYPE);
    EXPECT_NE(metrics.body.find("zr4dido_up 1"), std::string::npos);
    EXPECT_NE(Metrics_Response(Error_Reply("no_daemon"), Web_Counters{}).body.find("zr4dido_up 0"),
              std::string::npos);
    EXPECT_EQ(Sse("state", Json{{"a", 1}}), "event: state\ndata: {\"a\":1}\n\n");
}

// The measures of the daemon's pins as it gives them: pulses (once the
// daemon counts them) on every pin, the rest on inputs only; pin 12's are
// of other types than the daemon's, and left out as fields it lacks.
const Json MEASURED_STATUS = Json::parse(R"({"ok":true,"pins":[
    {"pin":1,"name":"lamp","direction":"out","level":1,"edges":0,"pulses":4294967295},
    {"pin":11,"name":"meter","direction":"in","level":0,"edges":7,"pulses":12,
     "frequency_hz":12.5,"high_ms":20,"low_ms":60,"latched":true},
    {"pin":12,"name":"","direction":"in","level":1,"edges":1,"pulses":"3",
     "frequency_hz":"fast","high_ms":1.5,"low_ms":null,"latched":1}]})");

// Measured fields of the right type pass through, while wrongly typed ones are dropped one by one.
// Pin 12 is left with the five basic fields, and the output pin 1 keeps its pulses.
TEST(Web_Api, Measures_Pass_Through)
{
    const std::string lamp =
        R"({"pin":1,"name":"lamp","direction":"out","level":1,"edges":0,"pulses":4294967295})";
    const std::string meter = R"({"pin":11,"name":"meter","direction":"in","level":0,"edges":7,)"
                              R"("pulses":12,"frequency_hz":12.5,"high_ms":20,"low_ms":60,)"
                              R"("latched":true})";
    const std::string twelve = R"({"pin":12,"name":"","direction":"in","level":1,"edges":1})";
    EXPECT_EQ(Pins_Response(MEASURED_STATUS).body,
              R"({"pins":[)" + lamp + "," + meter + "," + twelve + "]}\n");
    EXPECT_EQ(Write_Response(Json{{"ok", true}}, MEASURED_STATUS, 11).body, meter + "\n");
}

TEST(Web_Api, Measures_In_Metrics)
{
    const std::string text = Metrics_Response(MEASURED_STATUS, Web_Counters{}).body;
    // Each series line is searched with the newline before it, so a match must start a line and
    // cannot be the tail of a longer name. Pins are labelled with two digits, and frequency and
    // latched read 0 for a pin that lacks the field or has the wrong type (pin 12's "fast" and 1).
    const char* const lines[] = {
        "# TYPE zr4dido_pin_pulses_total counter\n",
        "\nzr4dido_pin_pulses_total{pin=\"01\",name=\"lamp\"} 4294967295\n",
        "\nzr4dido_pin_pulses_total{pin=\"11\",name=\"meter\"} 12\n",
        "# TYPE zr4dido_pin_frequency_hertz gauge\n",
        "\nzr4dido_pin_frequency_hertz{pin=\"11\",name=\"meter\"} 12.5\n",
        "\nzr4dido_pin_frequency_hertz{pin=\"01\",name=\"lamp\"} 0\n",
        "\nzr4dido_pin_frequency_hertz{pin=\"12\",name=\"\"} 0\n",
        "# TYPE zr4dido_pin_latched gauge\n",
        "\nzr4dido_pin_latched{pin=\"11\",name=\"meter\"} 1\n",
        "\nzr4dido_pin_latched{pin=\"01\",name=\"lamp\"} 0\n",
        "\nzr4dido_pin_latched{pin=\"12\",name=\"\"} 0\n",
    };
    for (const char* line : lines) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
    // A pin without a number of pulses has no series; a daemon that counts
    // none has no family.
    EXPECT_EQ(text.find("zr4dido_pin_pulses_total{pin=\"12\""), std::string::npos) << text;
    Json uncounted = MEASURED_STATUS;
    for (Json& pin : uncounted["pins"]) {
        // Taking pulses from every pin removes the whole family, TYPE line included, while the
        // latched family stays.
        pin.erase("pulses");
    }
    const std::string without = Metrics_Response(uncounted, Web_Counters{}).body;
    EXPECT_EQ(without.find("zr4dido_pin_pulses_total"), std::string::npos) << without;
    EXPECT_NE(without.find("\nzr4dido_pin_latched{pin=\"11\",name=\"meter\"} 1\n"),
              std::string::npos);
}

// Restart_Keys lists the changed keys that a reload cannot apply, in a fixed order. read_only,
// request_timeout_s, max_event_clients and server_names take effect without a restart. A change to
// host or port is reported once, as listen, and tls_cert with tls_key gives both keys.
TEST(Web_Setup, Restart_Keys)
{
    // A default-built configuration stands for the running one; each case changes a copy of it.
    const Web_Config running;
    struct Case {
        void (*change)(Web_Config&);
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {[](Web_Config&) {}, {}},
        {[](Web_Config& c) { c.read_only = true; }, {}},
        {[](Web_Config& c) { c.request_timeout_s = 9; }, {}},
        {[](Web_Config& c) { c.max_event_clients = 3; }, {}},
        {[](Web_Config& c) { c.server_names.resize(1); }, {}},
        {[](Web_Config& c) { c.listen.port = 9; }, {"listen"}},
        {[](Web_Config& c) { c.listen.host = "127.0.0.2"; }, {"listen"}},
        {[](Web_Config& c) { c.socket = "/x"; }, {"socket"}},
        {[](Web_Config& c) { c.lease_ms = 500; }, {"lease_ms"}},
        {[](Web_Config& c) {
             c.tls_cert = "a";
             c.tls_key = "b";
         },
         {"tls_cert", "tls_key"}},
        {[](Web_Config& c) { c.max_connections = 8; }, {"max_connections"}},
        {[](Web_Config& c) { c.users_file = "/etc/users"; }, {"users_file"}},
    };
    for (const Case& c : cases) {
        Web_Config fresh = running;
        c.change(fresh);
        EXPECT_EQ(Restart_Keys(running, fresh), c.keys);
    }
    // Moving users_file from one file to another needs no restart, while setting it where the
    // running configuration has the default does.
    Web_Config with_users = running;
    with_users.users_file = "/a";
    Web_Config other_users = with_users;
    other_users.users_file = "/b";
    EXPECT_TRUE(Restart_Keys(with_users, other_users).empty());
}

} // namespace
} // namespace zr4::web
