// zr4-didod's configuration: what a sound file gives, and the line and the
// message of every kind of fault.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config.h"

namespace {

using zr4::didod::Config;
using zr4::didod::Config_Error;

// Parse_Config reads from a FILE, so the text is opened as one with POSIX fmemopen in read mode;
// the const_cast only meets that signature. The result is Parse_Config's error, empty when the
// text was taken. If fmemopen fails, the test is marked failed and an error with line -1 is
// returned.
std::optional<Config_Error> Parse(const std::string& text, Config& config)
{
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "fmemopen";
        return Config_Error{-1, "fmemopen"};
    }
    auto error = zr4::didod::Parse_Config(in, config);
    std::fclose(in);
    return error;
}

// Maps a pin number as written in the file to its slot in pins through zr4dido_pin_index; pins 01,
// 02, 11, 12 and 13 land at indices 0, 1, 4, 5 and 6, as Names and Device_Classes below show. at
// throws for an index out of range.
const zr4::didod::Pin_Config& Pin(const Config& c, int number)
{
    return c.pins.at(static_cast<std::size_t>(zr4dido_pin_index(number)));
}

// An empty file is valid. A direction and initial of -1 mean the file set neither, and the pin is
// left as it is.
TEST(Config, EmptyFileGivesTheDefaults)
{
    Config c;
    ASSERT_FALSE(Parse("", c));
    EXPECT_EQ(c.socket, "/run/zr4-dido/zr4-didod.sock");
    EXPECT_EQ(c.group, "zr4-dido");
    EXPECT_EQ(c.user, "zr4-dido");
    EXPECT_EQ(c.runtime_dir, "/run/zr4-dido");
    EXPECT_EQ(c.poll_ms, 10);
    for (const auto& pin : c.pins) {
        EXPECT_EQ(pin.name, "");
        EXPECT_EQ(pin.direction, -1);
        EXPECT_EQ(pin.initial, -1);
        EXPECT_EQ(pin.debounce_ms, 0);
        EXPECT_EQ(pin.gate_ms, 1000);
        EXPECT_EQ(pin.latch_edge, zr4::protocol::Edge_Kind::rising);
    }
}

// The input meter's keys, on any pin (a direction may change at run time).
TEST(Config, GateAndLatchEdge)
{
    // None of these pins has a direction, yet the keys are taken. Pin 01 sets only latch_edge, so
    // its gate_ms keeps the default 1000.
    Config c;
    ASSERT_FALSE(Parse("[pin 11]\ngate_ms = 100\nlatch_edge = falling\n"
                       "[pin 12]\ngate_ms = 60000\nlatch_edge = both\n"
                       "[pin 01]\nlatch_edge = rising\n",
                       c));
    EXPECT_EQ(Pin(c, 11).gate_ms, 100);
    EXPECT_EQ(Pin(c, 11).latch_edge, zr4::protocol::Edge_Kind::falling);
    EXPECT_EQ(Pin(c, 12).gate_ms, 60000);
    EXPECT_EQ(Pin(c, 12).latch_edge, zr4::protocol::Edge_Kind::both);
    EXPECT_EQ(Pin(c, 1).latch_edge, zr4::protocol::Edge_Kind::rising);
    EXPECT_EQ(Pin(c, 1).gate_ms, 1000);
}

TEST(Config, TheDocumentedExample)
{
    // Inline ; comments and the spaces before them are cut from values, and a # line and a blank
    // line are skipped. [pin 4] is the same pin as 04.
    const std::string text = "[daemon]\n"
                             "socket = /run/zr4-dido/zr4-didod.sock   ; this default\n"
                             "group = zr4-dido                        ; socket 0660\n"
                             "user = nobody\n"
                             "poll_ms = 25                            ; input poll period\n"
                             "runtime_dir = /tmp/run\n"
                             "[pin 11]\n"
                             "name = door\n"
                             "direction = in\n"
                             "debounce_ms = 20\n"
                             "# a comment\n"
                             "\n"
                             "[pin 01]\n"
                             "name = lamp\n"
                             "direction = out\n"
                             "initial = 1\n"
                             "[pin 4]\n"
                             "name = siren\n";
    Config c;
    ASSERT_FALSE(Parse(text, c));
    EXPECT_EQ(c.socket, "/run/zr4-dido/zr4-didod.sock");
    EXPECT_EQ(c.user, "nobody");
    EXPECT_EQ(c.poll_ms, 25);
    EXPECT_EQ(c.runtime_dir, "/tmp/run");
    EXPECT_EQ(Pin(c, 11).name, "door");
    EXPECT_EQ(Pin(c, 11).direction, ZR4DIDO_INPUT);
    EXPECT_EQ(Pin(c, 11).debounce_ms, 20);
    EXPECT_EQ(Pin(c, 1).name, "lamp");
    EXPECT_EQ(Pin(c, 1).direction, ZR4DIDO_OUTPUT);
    EXPECT_EQ(Pin(c, 1).initial, 1);
    EXPECT_EQ(Pin(c, 4).name, "siren");
    EXPECT_EQ(Pin(c, 4).direction, -1) << "no direction: left as it is";
    EXPECT_EQ(Pin(c, 12).name, "");
    // Names is indexed like pins: lamp of pin 01 is at 0 and door of pin 11 at 4.
    const auto names = c.Names();
    EXPECT_EQ(names.at(0), "lamp");
    EXPECT_EQ(names.at(4), "door");
    EXPECT_EQ(c.Line_Of("pin 01", "initial"), 16);
    EXPECT_EQ(c.Line_Of("pin 12", "name"), 0);
}

// One refused file: what labels it, text is the whole file, line is the line the error must name,
// and message is a part its text must contain.
struct Bad_Case {
    const char* what;
    const char* text;
    int line;
    const char* message; // a part of the message
};

// GoogleTest uses a PrintTo found beside the parameter's type, so a failure names the case by what
// instead of dumping its bytes.
void PrintTo(const Bad_Case& bad, std::ostream* out)
{
    *out << bad.what;
}

class Config_Faults : public testing::TestWithParam<Bad_Case> {};

TEST_P(Config_Faults, RefusedWithItsLine)
{
    const Bad_Case& bad = GetParam();
    Config c;
    // Several cases set poll_ms before their fault. 777 surviving shows that nothing of a refused
    // file is applied, not even the lines before the fault.
    c.poll_ms = 777; // must survive a refused file
    const auto error = Parse(bad.text, c);
    ASSERT_TRUE(error) << bad.what;
    EXPECT_EQ(error->line, bad.line) << bad.what << ": " << error->message;
    EXPECT_NE(error->message.find(bad.message), std::string::npos)
        << bad.what << ": " << error->message;
    EXPECT_EQ(c.poll_ms, 777) << "a bad file changes nothing";
}

// An unknown section, such as [bus], a number that is no pin, or a key before any section, is
// reported on the line of its first key, not of its header. Pin numbers take one or two digits, so
// 1 and 01 are one pin, named in two-digit form when given twice. Only the earliest fault in the
// file is reported, syntax faults included.
const Bad_Case BAD_CASES[] = {
    {"unknown key", "[daemon]\npoll_ms = 5\nspeed = 3\n", 3, "unknown key 'speed' in [daemon]"},
    {"unknown section", "[daemon]\n[bus]\nx = 1\n", 3, "unknown section [bus]"},
    {"key before any section", "poll_ms = 5\n", 1, "unknown section []"},
    {"pin that does not exist", "[pin 05]\nname = x\n", 2, "unknown section [pin 05]"},
    {"pin 00", "[pin 00]\nname = x\n", 2, "unknown section [pin 00]"},
    {"pin with three digits", "[pin 011]\nname = x\n", 2, "unknown section [pin 011]"},
    {"syntax: no equals sign", "[daemon]\npoll_ms 5\n", 2, "expected [section] or key = value"},
    {"syntax: unclosed section", "[daemon]\npoll_ms = 5\n[pin 11\n", 3, "expected [section]"},
    {"poll_ms 0", "[daemon]\npoll_ms = 0\n", 2, "poll_ms: not a whole number from 1 to 1000"},
    {"poll_ms 1001", "[daemon]\n\npoll_ms = 1001\n", 3, "from 1 to 1000"},
    {"poll_ms with a unit", "[daemon]\npoll_ms = 10ms\n", 2, "'10ms'"},
    {"poll_ms signed", "[daemon]\npoll_ms = +10\n", 2, "poll_ms"},
    {"poll_ms empty", "[daemon]\npoll_ms =\n", 2, "poll_ms"},
    {"relative socket", "[daemon]\nsocket = run/x.sock\n", 2, "not an absolute path"},
    {"socket path too long for sun_path",
     "[daemon]\nsocket = "
     "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "a"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.sock\n",
     2, "longer than 107"},
    {"user with a colon", "[daemon]\nuser = a:b\n", 2, "not a user or group name"},
    {"duplicate key", "[daemon]\npoll_ms = 5\npoll_ms = 6\n", 3, "'poll_ms' given twice"},
    {"counter_save_s above an hour", "[daemon]\ncounter_save_s = 3601\n", 2,
     "counter_save_s: not a whole number from 0 to 3600"},
    {"counter_save_s negative", "[daemon]\ncounter_save_s = -1\n", 2, "counter_save_s"},
    {"state_dir relative", "[daemon]\nstate_dir = var/lib\n", 2, "not an absolute path"},
    {"pulse_edge unknown", "[pin 11]\npulse_edge = up\n", 2,
     "pulse_edge: an edge is rising, falling or both: 'up'"},
    {"duplicate pin, same spelling",
     "[pin 11]\nname = a\n[pin 12]\nname = b\n[pin 11]\ndebounce_ms = 1\n", 6,
     "[pin 11] given twice"},
    {"duplicate pin, 1 and 01", "[pin 01]\nname = a\n[pin 1]\nname = b\n", 4,
     "[pin 01] given twice"},
    {"duplicate pin, twice in a row", "[pin 01]\nname = a\n[pin 01]\ndebounce_ms = 2\n", 4,
     "[pin 01] given twice"},
    {"duplicate daemon section", "[daemon]\npoll_ms = 5\n[pin 11]\nname=a\n[daemon]\nuser = x\n", 6,
     "[daemon] given twice"},
    {"name with capitals", "[pin 11]\nname = Door\n", 2, "a name is 1 to 32"},
    {"name too long", "[pin 11]\nname = abcdefghijklmnopqrstuvwxyz0123456\n", 2, "a name is"},
    {"name that is a number", "[pin 11]\nname = 12\n", 2, "not a number"},
    {"name used twice", "[pin 11]\nname = door\n[pin 12]\nname = door\n", 4,
     "name 'door' is already pin 11's"},
    {"direction", "[pin 11]\ndirection = input\n", 2, "direction is in or out"},
    {"initial 2", "[pin 01]\ndirection = out\ninitial = 2\n", 3, "initial: not a whole number"},
    {"initial for an input", "[pin 11]\ndirection = in\ninitial = 1\n", 3,
     "initial is for pins with direction = out"},
    {"initial without a direction", "[pin 11]\ninitial = 0\n", 2, "direction = out"},
    {"output without initial", "[pin 01]\nname = lamp\ndirection = out\n", 3,
     "an output needs initial"},
    {"debounce too long", "[pin 11]\ndebounce_ms = 60001\n", 2, "from 0 to 60000"},
    {"gate too short", "[pin 11]\ngate_ms = 99\n", 2,
     "gate_ms: not a whole number from 100 to 60000"},
    {"gate too long", "[pin 11]\ngate_ms = 60001\n", 2, "from 100 to 60000"},
    {"latch edge", "[pin 11]\nlatch_edge = up\n", 2,
     "latch_edge: an edge is rising, falling or both: 'up'"},
    {"device class unknown to Home Assistant", "[pin 11]\ndevice_class = garage\n", 2,
     "device_class: not a Home Assistant binary_sensor or switch device class: 'garage'"},
    {"device class with capitals", "[pin 11]\ndevice_class = Door\n", 2, "'Door'"},
    {"device class of a switch on an input", "[pin 11]\ndevice_class = outlet\ndirection = in\n", 2,
     "device_class outlet is for outputs"},
    {"device class of a binary sensor on an output",
     "[pin 01]\ndirection = out\ninitial = 0\ndevice_class = window\n", 4,
     "device_class window is for inputs"},
    {"first of several faults", "[daemon]\npoll_ms = 0\nfoo = 1\n", 2, "poll_ms"},
    {"syntax fault before a value fault", "[daemon]\nbroken\npoll_ms = 0\n", 2, "expected"},
    {"overlong line",
     "[daemon]\n; "
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\npoll_ms = 5\n",
     2, "line longer than 198 bytes"},
};

// Each entry of BAD_CASES runs RefusedWithItsLine once. A fault between keys is reported on the
// line of the key that completes it: initial without direction = out on the initial line, an
// output lacking initial on its direction line, and a device class on the wrong kind of pin on the
// device_class line, even when direction comes after it.
INSTANTIATE_TEST_SUITE_P(Cases, Config_Faults, testing::ValuesIn(BAD_CASES));

// Home Assistant's binary_sensor classes for inputs, its switch classes
// for outputs; a pin without a direction may have either.
// The pulse counters' keys: their defaults and every value they take.
TEST(Config, PulseCounterKeys)
{
    // An empty file gives the counters' defaults. The same Config is then parsed again, and
    // counter_save_s takes both ends of its range, 0 and 3600, the latter being
    // MAX_COUNTER_SAVE_S. Pin 14, not in the file, keeps rising.
    Config c;
    ASSERT_FALSE(Parse("", c));
    EXPECT_EQ(c.state_dir, "/var/lib/zr4-dido");
    EXPECT_EQ(c.counter_save_s, 10);
    for (const auto& pin : c.pins) {
        EXPECT_EQ(pin.pulse_edge, zr4::protocol::Edge_Kind::rising);
    }
    ASSERT_FALSE(Parse("[daemon]\nstate_dir = /srv/dido\ncounter_save_s = 0\n"
                       "[pin 11]\npulse_edge = falling\n[pin 12]\npulse_edge = both\n"
                       "[pin 13]\npulse_edge = rising\n",
                       c));
    EXPECT_EQ(c.state_dir, "/srv/dido");
    EXPECT_EQ(c.counter_save_s, 0);
    EXPECT_EQ(Pin(c, 11).pulse_edge, zr4::protocol::Edge_Kind::falling);
    EXPECT_EQ(Pin(c, 12).pulse_edge, zr4::protocol::Edge_Kind::both);
    EXPECT_EQ(Pin(c, 13).pulse_edge, zr4::protocol::Edge_Kind::rising);
    EXPECT_EQ(Pin(c, 14).pulse_edge, zr4::protocol::Edge_Kind::rising);
    ASSERT_FALSE(Parse("[daemon]\ncounter_save_s = 3600\n", c));
    EXPECT_EQ(c.counter_save_s, zr4::didod::MAX_COUNTER_SAVE_S);
}

TEST(Config, DeviceClassesOfHomeAssistant)
{
    const std::string text = "[pin 11]\ndirection = in\ndevice_class = door\n"
                             "[pin 12]\ndevice_class = carbon_monoxide\n"
                             "[pin 01]\ndirection = out\ninitial = 0\ndevice_class = outlet\n"
                             "[pin 02]\ndevice_class = switch\n";
    Config c;
    ASSERT_FALSE(Parse(text, c));
    // Device_Classes is indexed like pins: outlet of pin 01 at 0, door of pin 11 at 4 and pin 12
    // at 5. Pin 12 and pin 02 have no direction, and they take a binary_sensor class and a switch
    // class.
    const auto classes = c.Device_Classes();
    EXPECT_EQ(classes, (zr4::protocol::Pin_Names{"outlet", "switch", "", "", "door",
                                                 "carbon_monoxide", "", ""}));
    // Each binary_sensor class in this list is accepted on an input and read back at pin 13's
    // index 6, using a fresh Config each time.
    for (const char* word : {"battery",
                             "battery_charging",
                             "carbon_monoxide",
                             "cold",
                             "connectivity",
                             "door",
                             "garage_door",
                             "gas",
                             "heat",
                             "light",
                             "lock",
                             "moisture",
                             "motion",
                             "moving",
                             "occupancy",
                             "opening",
                             "plug",
                             "power",
                             "presence",
                             "problem",
                             "running",
                             "safety",
                             "smoke",
                             "sound",
                             "tamper",
                             "update",
                             "vibration",
                             "window"}) {
        Config one;
        EXPECT_FALSE(
            Parse(std::string("[pin 13]\ndirection = in\ndevice_class = ") + word + "\n", one))
            << word;
        EXPECT_EQ(one.Device_Classes().at(6), word);
    }
}

TEST(Config, LinesUpTo198BytesAreTaken)
{
    // inih reads 200 bytes with the line break and the terminator; a longer
    // line would be split into two, so it is refused as a whole.
    Config c;
    EXPECT_FALSE(Parse("[pin 11]\nname = door ; " + std::string(198 - 14, 'c') + "\n", c));
    EXPECT_EQ(Pin(c, 11).name, "door");
    const auto error = Parse("[pin 11]\nname = door ; " + std::string(199 - 14, 'c') + "\n", c);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 2);
}

TEST(Config, CarriageReturnsAndByteOrderMarkAreTaken)
{
    Config c;
    // The text starts with the three bytes of a UTF-8 byte order mark and ends its lines with CR
    // LF. Both are taken, and the values carry no trailing CR.
    ASSERT_FALSE(Parse("\xEF\xBB\xBF[daemon]\r\npoll_ms = 20\r\n[pin 12]\r\nname = button\r\n", c));
    EXPECT_EQ(c.poll_ms, 20);
    EXPECT_EQ(Pin(c, 12).name, "button");
}

TEST(Config, LoadNamesTheFileAndTheLine)
{
    // mkstemp replaces the XXXXXX with a unique name, creates the file and returns its descriptor.
    // The array is changed in place, so path names the file afterwards.
    char path[] = "/tmp/zr4-didod-config-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "[daemon]\n\n\npoll_ms = 2000\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    Config c;
    std::string message;
    EXPECT_FALSE(zr4::didod::Load_Config(path, c, message));
    // rfind from position 0 matches only at the start, so this checks that the message begins with
    // the path, :4: and poll_ms: .
    EXPECT_EQ(message.rfind(std::string(path) + ":4: poll_ms: ", 0), 0u) << message;
    unlink(path);

    // A file that cannot be opened gives its path and the system's error text, with no line
    // number.
    EXPECT_FALSE(zr4::didod::Load_Config("/nonexistent/zr4.conf", c, message));
    EXPECT_EQ(message, "/nonexistent/zr4.conf: No such file or directory");
}

TEST(Config, AccountsMustExist)
{
    // root as user and group, both present on the test machine; an empty result means both were
    // found.
    Config c;
    c.user = "root";
    c.group = "root";
    EXPECT_FALSE(zr4::didod::Check_Accounts(c));

    ASSERT_FALSE(Parse("[daemon]\ngroup = root\n\nuser = no-such-user-zr4\n", c));
    auto error = zr4::didod::Check_Accounts(c);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 4);
    EXPECT_EQ(error->message, "no user no-such-user-zr4");

    ASSERT_FALSE(Parse("[daemon]\nuser = root\ngroup = no-such-group-zr4\n", c));
    error = zr4::didod::Check_Accounts(c);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 3);
    // Format_Error joins the file name, the line and the message with colons.
    EXPECT_EQ(zr4::didod::Format_Error("f.conf", *error), "f.conf:3: no group no-such-group-zr4");

    // The default user, not in the file: the message has no line.
    ASSERT_FALSE(Parse("[daemon]\ngroup = root\n", c));
    // Set after parsing, so the file gives no line for user and Format_Error leaves the line
    // number out.
    c.user = "no-such-user-zr4";
    error = zr4::didod::Check_Accounts(c);
    ASSERT_TRUE(error);
    EXPECT_EQ(zr4::didod::Format_Error("f.conf", *error), "f.conf: no user no-such-user-zr4");
}

} // namespace
