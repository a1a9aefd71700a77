// The command line end to end in process: dispatch order, operand rules,
// console texts byte for byte and exit statuses, against the controller model.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "cycles.h"
#include "dido_cli.h"
#include "dido_cli_state.h"
#include "fake_platform.h"
#include "signal_probe.h"
#include "sio_config.h"

using fake_hw::W;

namespace {

using cycles::GPIO_DEVICE;

// The usage screen byte for byte, including the two leading line breaks, so any change of spacing
// in the program's text fails the usage cases.
const char* const USAGE = "\n\n ZR4 DIDO Utility V1.00\n"
                          "===========================================================\n"
                          "Options:\n"
                          "  -h, -?       : Help information.\n"
                          "  -get n       : Get GPIO PIN n status. n = 01~04 or 11~14\n"
                          "  -set n in    : Set GPIO PIN n as input. n = 01~04 or 11~14\n"
                          "  -set n out v : Set GPIO PIN n as output, and value = v (1 or 0).\n"
                          "  -all         : Show all DIDO status.\n"
                          "\n"
                          "Example:\n"
                          "  1. Get GPI2 status,\n"
                          "       ZR4_DIDO -get 12\n"
                          "  2. Set GPO4 to high,\n"
                          "       ZR4_DIDO -set 04 out 1\n"
                          "  3. Change GPO1 as input pin,\n"
                          "       ZR4_DIDO -set 01 in\n"
                          "  4. Show all DIDO status\n"
                          "       ZR4_DIDO -all\n";

// Compared byte for byte: INVALID_PARAMETERS has a blank before its line break, and INVALID_PIN
// has no line break at all.
const char* const INVALID_PARAMETERS = "Invalid parameters! use -h or -? to get help. \n";
const char* const INVALID_PIN = "Invalid GPIO pin!";
const char* const UNKNOWN = "Unknown argument! use -h or -? to get help.\n";
// The two refusal texts differ only in the function name they start with, and both are expected on
// standard error.
const char* const INIT_REFUSED = "Init_GPIO_Controller: The caller of ioperm() needs root "
                                 "privilege to get the permission of IO ports.\n";
const char* const PROBE_REFUSED = "Read_Chip_ID: The caller of ioperm() needs root privilege to "
                                  "get the permission of IO ports.\n";

// The accesses of the GPIO group enable that every command starts with.
constexpr std::size_t ENABLE_CYCLE_ACCESSES = 9;

// What one in-process run of Dispatch_Command left behind: its return value and the captured
// standard output and error.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class Cli : public ::testing::Test {
protected:
    // Every case starts from a fresh fake board with gpio_pin, gpio_dir and gpio_level at zero, so
    // nothing a previous case wrote carries over.
    void SetUp() override
    {
        fake_hw::Reset();
        gpio_pin = 0;
        gpio_dir = 0;
        gpio_level = 0;
    }

    // An unknown command word keeps the handle open, as the process would
    // until it ends; the next case starts without it.
    void TearDown() override { Release_GPIO_Controller(); }

    // Builds argv the way a process receives it: the program name first and a closing null that
    // argc leaves out, so {"-get", "12"} gives argc 3. Every run also expects the fake to have
    // recorded no violation.
    static Outcome Run(const std::vector<std::string>& args)
    {
        std::vector<const char*> argv{"ZR4_DIDO"};
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        Outcome outcome{-1, "", ""};
        const Console console = Capture_Console([&] {
            outcome.status = Dispatch_Command(static_cast<int>(argv.size() - 1), argv.data());
        });
        outcome.out = console.out;
        outcome.err = console.err;
        EXPECT_EQ(fake_hw::Violations(), 0);
        return outcome;
    }

    // A reference to register `reg` of the GPIO device on the fake board's first controller, so
    // cases can preset it before a run and read it after.
    static std::uint8_t& Reg(std::uint8_t reg) { return fake_hw::Reg(0, GPIO_DEVICE, reg); }

    // True when the last recorded permission call is {0x2E, 2, 0, 0}, the same call the -test case
    // expects as its final release.
    static bool Released()
    {
        const auto& calls = fake_hw::Permission_Calls();
        return !calls.empty() && calls.back() == fake_hw::Permission_Call{0x2E, 2, 0, 0};
    }
};

// Makes a test name from arguments: every character that is not a letter or digit becomes '_', and
// each argument ends with '_'. For example, {"-set", "04"} gives "_set_04_". Distinct operands can
// collide, since " " and "+" both give "__", so suites with such operands append the case index.
std::string Name(const std::vector<std::string>& args)
{
    std::string name;
    for (const std::string& a : args) {
        for (char c : a) {
            name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        name += '_';
    }
    return name.empty() ? "none" : name;
}

// --- usage screen ----------------------------------------------------------

class UsageScreen : public Cli, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageScreen, NeedsNoPortAndEndsWith99)
{
    // Refusing the port shows the usage screen never asks for it: there is no permission call, no
    // access and no lock.
    fake_hw::Refuse_Port(0x2E); // no privilege needed

    const Outcome o = Run(GetParam());

    EXPECT_EQ(o.status, 99);
    EXPECT_EQ(o.out, USAGE);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(fake_hw::Permission_Calls().empty());
    EXPECT_TRUE(fake_hw::Accesses().empty());
    EXPECT_FALSE(fake_hw::Lock_Taken().has_value());
}

// A help word in first place wins over whatever follows it, and an empty command line shows usage
// too.
INSTANTIATE_TEST_SUITE_P(Lines, UsageScreen,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"-h"},
                                           std::vector<std::string>{"-?"},
                                           std::vector<std::string>{"-h", "-get", "12"},
                                           std::vector<std::string>{"-?", "x"}),
                         [](const auto& p) { return Name(p.param); });

// --- unrecognised command words ---------------------------------------------

class UnknownWord : public Cli, public ::testing::WithParamInterface<std::string> {};

TEST_P(UnknownWord, EnablesTheGroupsFirstThenEndsWith99)
{
    // The enable cycle runs before the word is looked at, so its nine accesses appear even for a
    // rejected word, and register 0x30 keeps the value the cycle wrote.
    const Outcome o = Run({GetParam(), "12"});

    EXPECT_EQ(o.status, 99);
    EXPECT_EQ(o.out, UNKNOWN);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES);
    EXPECT_EQ(Reg(0x30), 0x18);
}

TEST_P(UnknownWord, WithoutPrivilegeEndsWith3)
{
    // Refusing 0x2F alone is enough to fail the request for the two ports starting at 0x2E, and
    // then the word is never examined, giving status 3 instead of 99.
    fake_hw::Refuse_Port(0x2F);

    const Outcome o = Run({GetParam()});

    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, INIT_REFUSED);
    EXPECT_TRUE(fake_hw::Accesses().empty());
}

// Near misses of real words all count as unknown: a change of case, extra dashes, a joined
// operand, a missing dash, the empty word and a trailing blank.
INSTANTIATE_TEST_SUITE_P(Words, UnknownWord,
                         ::testing::Values("-help", "-H", "--h", "-GET", "-get12", "get", "",
                                           "-all "),
                         [](const auto& p) { return Name({p.param}); });

// --- permission refused ---------------------------------------------------

class Refused : public Cli, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Refused, PrintsOnlyThePermissionErrorAndTouchesNoPort)
{
    // Permission is requested before any operand is checked. A missing pin or the value "x" still
    // ends with the refusal text and status 3, after exactly one permission call.
    fake_hw::Refuse_Port(0x2E);

    const Outcome o = Run(GetParam());

    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, INIT_REFUSED);
    EXPECT_TRUE(fake_hw::Accesses().empty());
    EXPECT_EQ(fake_hw::Permission_Calls().size(), 1U);
}

INSTANTIATE_TEST_SUITE_P(Commands, Refused,
                         ::testing::Values(std::vector<std::string>{"-get", "12"},
                                           std::vector<std::string>{"-set", "04", "out", "1"},
                                           std::vector<std::string>{"-set", "04", "out", "x"},
                                           std::vector<std::string>{"-all"},
                                           std::vector<std::string>{"-test"},
                                           std::vector<std::string>{"-get"}),
                         [](const auto& p) { return Name(p.param); });

// --- -get -------------------------------------------------------------------

struct Get_Case {
    std::string pin;
    std::uint8_t io;   // register 0xEC or 0xF0, as the pin needs
    std::uint8_t data; // register 0xED or 0xF1
    std::string line;
};

class GetCommand : public Cli, public ::testing::WithParamInterface<Get_Case> {};

TEST_P(GetCommand, PrintsTheResultLine)
{
    // The same value goes into both direction registers and both data registers, so the case does
    // not depend on which pair the pin uses.
    const Get_Case c = GetParam();
    Reg(0xEC) = c.io;
    Reg(0xF0) = c.io;
    Reg(0xED) = c.data;
    Reg(0xF1) = c.data;

    const Outcome o = Run({"-get", c.pin});

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.line);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES + 14);
    EXPECT_TRUE(Released());
}

// The cases fix each pin's bit: pin 12 is 0x20, pin 13 is 0x10, pin 01 is 0x04 and pin 04 is 0x80.
// 0xDF is 0x20 inverted, so pin 12 reads Output and Low from its own bit alone, while every other
// bit is set.
INSTANTIATE_TEST_SUITE_P(
    Lines, GetCommand,
    ::testing::Values(Get_Case{"12", 0x20, 0x20, "GP12 : Input(1)  High(1)\n"},
                      Get_Case{"12", 0xDF, 0xDF, "GP12 : Output(0)  Low(0)\n"},
                      Get_Case{"1", 0x04, 0x00, "GP01 : Input(1)  Low(0)\n"},
                      Get_Case{"01", 0x00, 0x04, "GP01 : Output(0)  High(1)\n"},
                      Get_Case{"04", 0x80, 0x80, "GP04 : Input(1)  High(1)\n"},
                      Get_Case{"14", 0xFF, 0xFF, "GP14 : Input(1)  High(1)\n"},
                      Get_Case{"3", 0x00, 0x00, "GP03 : Output(0)  Low(0)\n"},
                      // Whole numbers with leading blanks, a sign, leading zeros.
                      Get_Case{" 12", 0x20, 0x00, "GP12 : Input(1)  Low(0)\n"},
                      Get_Case{"+1", 0x04, 0x04, "GP01 : Input(1)  High(1)\n"},
                      Get_Case{"0013", 0x10, 0x00, "GP13 : Input(1)  Low(0)\n"}),
    [](const auto& p) { return "Pin" + Name({p.param.pin}) + std::to_string(p.index); });

class GetOperandCount : public Cli,
                        public ::testing::WithParamInterface<std::vector<std::string>> {};

// A missing operand and a surplus operand both give INVALID_PARAMETERS after the enable cycle.
// Nothing more is touched, and the ports are still released.
TEST_P(GetOperandCount, NeedsExactlyOneOperand)
{
    const Outcome o = Run(GetParam());

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, INVALID_PARAMETERS);
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES);
    EXPECT_TRUE(Released());
}

INSTANTIATE_TEST_SUITE_P(Counts, GetOperandCount,
                         ::testing::Values(std::vector<std::string>{"-get"},
                                           std::vector<std::string>{"-get", "12", "13"}),
                         [](const auto& p) { return Name(p.param); });

// Pin operands that are no valid pin, numbers and not: only the message.
class GetInvalidPin : public Cli, public ::testing::WithParamInterface<std::string> {};

TEST_P(GetInvalidPin, PrintsOnlyTheMessage)
{
    const Outcome o = Run({"-get", GetParam()});

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, INVALID_PIN);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES);
    EXPECT_TRUE(Released());
}

// Leading blanks are accepted, but "12 " with a trailing blank is refused. 4294967308 is 2^32 +
// 12, 2147483659 is 2^31 + 11 and -4294967284 is 12 − 2^32. These out-of-range numbers must be
// refused even though their low bits name valid pins.
INSTANTIATE_TEST_SUITE_P(Operands, GetInvalidPin,
                         ::testing::Values("0", "5", "10", "15", "-1", "x", "", " ", "+", "12abc",
                                           "12 ", "1.0", "0x0C", "4294967308", "2147483659",
                                           "-4294967284", "99999999999999999999"),
                         [](const auto& p) { return "Op" + std::to_string(p.index); });

// --- -set ---------------------------------------------------------------------

struct Set_Case {
    std::vector<std::string> args;
    int pin;   // pin whose bits must change; 0 for none
    int dir;   // expected direction bit of that pin
    int level; // expected level bit of that pin
};

class SetCommand : public Cli, public ::testing::WithParamInterface<Set_Case> {
protected:
    void SetUp() override
    {
        // The base setup runs first, because it resets the fake board that these presets write
        // into.
        Cli::SetUp();
        // Every pin starts as the opposite of what the cases expect to write.
        Reg(0xEC) = 0x55;
        Reg(0xED) = 0xAA;
        Reg(0xF0) = 0x05;
        Reg(0xF1) = 0x02;
    }
};

TEST_P(SetCommand, WritesOnlyThePinsBits)
{
    const Set_Case c = GetParam();
    const std::uint8_t before[] = {Reg(0xEC), Reg(0xED), Reg(0xF0), Reg(0xF1)};
    // Every case names a real pin, so Place_Of finds one for the dereference, and no case uses pin
    // 0.
    const cycles::Pin_Place& p = *cycles::Place_Of(c.pin);

    const Outcome o = Run(c.args);

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    // Any -set, "in" or "out" alike, makes sixteen accesses after the enable cycle.
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES + 16);
    EXPECT_TRUE(Released());
    // Only the pin's own bit may change: its direction and level bits are checked, and every other
    // bit of all four registers must keep its value from before the run.
    const auto mask = static_cast<std::uint8_t>(1U << p.bit);
    EXPECT_EQ((Reg(p.io_reg) & mask) != 0, c.dir != 0);
    EXPECT_EQ((Reg(p.data_reg) & mask) != 0, c.level != 0);
    const std::uint8_t regs[] = {0xEC, 0xED, 0xF0, 0xF1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Reg(regs[i]) & ~mask, before[i] & ~mask) << "register " << std::hex << +regs[i];
    }
}

// The expected level follows the value's sign: 1, 7, +1 and 2147483647 drive high, while 0, -1 and
// -2147483648 drive low. Operands after the last needed one are ignored, and "in" clears the pin's
// level bit as well as setting its direction bit.
INSTANTIATE_TEST_SUITE_P(Sets, SetCommand,
                         ::testing::Values(Set_Case{{"-set", "04", "out", "1"}, 4, 0, 1},
                                           Set_Case{{"-set", "4", "out", "7"}, 4, 0, 1},
                                           Set_Case{{"-set", "04", "out", "0"}, 4, 0, 0},
                                           Set_Case{{"-set", "04", "out", "-1"}, 4, 0, 0},
                                           Set_Case{{"-set", "04", "out", "+1"}, 4, 0, 1},
                                           Set_Case{{"-set", "04", "out", " 1"}, 4, 0, 1},
                                           Set_Case{{"-set", "04", "out", "2147483647"}, 4, 0, 1},
                                           Set_Case{{"-set", "04", "out", "-2147483648"}, 4, 0, 0},
                                           Set_Case{{"-set", "04", "out", "0001"}, 4, 0, 1},
                                           Set_Case{{"-set", "01", "in"}, 1, 1, 0},
                                           Set_Case{{"-set", "04", "in", "extra"}, 4, 1, 0},
                                           Set_Case{{"-set", "02", "out", "1", "extra"}, 2, 0, 1},
                                           Set_Case{{"-set", "3", "out", "1"}, 3, 0, 1},
                                           Set_Case{{"-set", "11", "in"}, 11, 1, 0},
                                           Set_Case{{"-set", "12", "out", "1"}, 12, 0, 1},
                                           Set_Case{{"-set", "13", "out", "1"}, 13, 0, 1},
                                           Set_Case{{"-set", "14", "out", "0"}, 14, 0, 0}),
                         [](const auto& p) {
                             return Name(p.param.args) + std::to_string(p.index);
                         });

// A command line, together with the exact text it must print on standard output.
struct Refused_Set_Case {
    std::vector<std::string> args;
    const char* out;
};

// Command lines that must write nothing but the group enable.
class SetWritesNothing : public Cli, public ::testing::WithParamInterface<Refused_Set_Case> {};

TEST_P(SetWritesNothing, PrintsItsMessageAndEndsWith1)
{
    // These are the same presets as in SetCommand, so any write by the command would show up as a
    // changed register.
    Reg(0xEC) = 0x55;
    Reg(0xED) = 0xAA;
    Reg(0xF0) = 0x05;
    Reg(0xF1) = 0x02;

    const Outcome o = Run(GetParam().args);

    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, GetParam().out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES);
    EXPECT_EQ(Reg(0xEC), 0x55);
    EXPECT_EQ(Reg(0xED), 0xAA);
    EXPECT_EQ(Reg(0xF0), 0x05);
    EXPECT_EQ(Reg(0xF1), 0x02);
    EXPECT_TRUE(Released());
}

// 2147483648 and -2147483649 lie just beyond int and are refused, while 2147483647 and -2147483648
// are accepted as set values. The index is appended because names collide here too.
INSTANTIATE_TEST_SUITE_P(
    Lines, SetWritesNothing,
    ::testing::Values(
        // Operand count.
        Refused_Set_Case{{"-set"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out"}, INVALID_PARAMETERS},
        // Mode words other than exactly "in" and "out".
        Refused_Set_Case{{"-set", "04", "IN"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "input"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "Out", "1"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "", "1"}, INVALID_PARAMETERS},
        // Values that are not whole numbers must not drive the output low.
        Refused_Set_Case{{"-set", "04", "out", "x"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "on"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "high"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "1.5"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", ""}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "2147483648"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "-2147483649"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "1 "}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "04", "out", "0x1"}, INVALID_PARAMETERS},
        // Mode and value are checked before the pin.
        Refused_Set_Case{{"-set", "99", "out", "x"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "x", "IN"}, INVALID_PARAMETERS},
        Refused_Set_Case{{"-set", "x", "out", "1"}, INVALID_PIN},
        Refused_Set_Case{{"-set", "99", "in"}, INVALID_PIN},
        Refused_Set_Case{{"-set", "12abc", "out", "1"}, INVALID_PIN},
        Refused_Set_Case{{"-set", "4294967300", "out", "1"}, INVALID_PIN},
        Refused_Set_Case{{"-set", "0", "out", "1"}, INVALID_PIN},
        Refused_Set_Case{{"-set", "5", "in"}, INVALID_PIN}),
    [](const auto& p) { return Name(p.param.args) + std::to_string(p.index); });

// --- -all -----------------------------------------------------------------------

TEST_F(Cli, AllPrintsTheReportAndIgnoresOperands)
{
    // These three registers produce the In/Out and Level rows expected below, and the words after
    // -all must change nothing.
    Reg(0xF1) = 0x05;
    Reg(0xEC) = 0x78;
    Reg(0xED) = 0x70;

    const Outcome o = Run({"-all", "extra", "more"});

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, " Borad DIO Status :\n"
                     "             OOOO-IIII \n"
                     "      DIO    1234-1234 \n"
                     "             ==== ==== \n"
                     "     In/Out: OOOO IIII \n"
                     "     Level : 1010 1110 \n");
    EXPECT_EQ(o.err, "");
    // After the enable cycle come seven cycles of sixteen accesses each.
    EXPECT_EQ(fake_hw::Accesses().size(), ENABLE_CYCLE_ACCESSES + 16 * 7);
    EXPECT_TRUE(Released());
}

// --- -test ------------------------------------------------------------------------

TEST_F(Cli, TestPrintsBothIdentificationsAndTouchesNoDevice)
{
    // Registers 0x20 and 0x21 of device 0 on controllers 0 and 1 supply the two bytes of each ID
    // line, so B4 and 03 give "B403".
    fake_hw::Reg(0, 0, 0x20) = 0xB4;
    fake_hw::Reg(0, 0, 0x21) = 0x03;
    fake_hw::Reg(1, 0, 0x20) = 0x00;
    fake_hw::Reg(1, 0, 0x21) = 0x0A;

    const Outcome o = Run({"-test", "ignored"});

    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "ID(0x2E)= B403\nID(0x4E)= 000A\n");
    EXPECT_EQ(o.err, "");
    // Both pairs are taken first, 0x2E then 0x4E, and released in reverse order. The third field
    // tells taking from releasing, and the fourth is the result.
    const std::vector<fake_hw::Permission_Call> calls{
        {0x2E, 2, 1, 0}, {0x4E, 2, 1, 0}, {0x4E, 2, 0, 0}, {0x2E, 2, 0, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), calls);
    // After the enable cycle: two identification cycles, no device selected.
    const auto& a = fake_hw::Accesses();
    // After the enable cycle come two cycles of seven accesses each. No write of 0x07 to either
    // index port means no device was selected.
    ASSERT_EQ(a.size(), ENABLE_CYCLE_ACCESSES + 14);
    for (std::size_t i = ENABLE_CYCLE_ACCESSES; i < a.size(); ++i) {
        EXPECT_FALSE(a[i].kind == 'w' && (a[i].port == 0x2E || a[i].port == 0x4E) &&
                     a[i].value == 0x07)
            << "device select at access " << i;
    }
    // Access ENABLE_CYCLE_ACCESSES + 7 is the first access of the second cycle, which must write
    // 0x87 to port 0x4E.
    EXPECT_EQ(a[ENABLE_CYCLE_ACCESSES + 7], W(0x4E, 0x87));
}

TEST_F(Cli, TestWithAbsentSecondControllerShowsFFFF)
{
    // With the second controller absent its ID reads FFFF, while the first reads 0000 because
    // Reset left its registers at zero.
    fake_hw::Board().present[1] = false;
    const Outcome o = Run({"-test"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "ID(0x2E)= 0000\nID(0x4E)= FFFF\n");
}

TEST_F(Cli, TestRefusedTheSecondPairStopsBeforeTouchingIt)
{
    fake_hw::Reg(0, 0, 0x20) = 0x12;
    fake_hw::Reg(0, 0, 0x21) = 0x34;
    // The first ID line is printed before 0x4E is refused. The second line never comes, and no
    // access reaches any port but 0x2E and 0x2F.
    fake_hw::Refuse_Port(0x4E);

    const Outcome o = Run({"-test"});

    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.out, "ID(0x2E)= 1234\n");
    EXPECT_EQ(o.err, PROBE_REFUSED);
    for (const auto& a : fake_hw::Accesses()) {
        EXPECT_TRUE(a.port == 0x2E || a.port == 0x2F) << "access to port " << a.port;
    }
    // The refused request is recorded with result -1, and the 0x2E pair is still released
    // afterwards.
    const std::vector<fake_hw::Permission_Call> calls{
        {0x2E, 2, 1, 0}, {0x4E, 2, 1, -1}, {0x2E, 2, 0, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), calls);
}

// --- signals --------------------------------------------------------------------------

struct Cli_Signal_Case {
    const char* name;
    int sig;
    std::vector<std::string> args;
    std::size_t raise_at;         // the access it is raised in, counted from 1
    std::size_t delivered_at;     // accesses made when it is delivered
    std::size_t permission_calls; // permission calls made by then
    std::string out;
};

class CliSignals : public Cli, public ::testing::WithParamInterface<Cli_Signal_Case> {};

// A signal that arrives while the command runs waits until the command is
// done, the ports are released and what it printed is out.
TEST_P(CliSignals, WaitForTheReleaseAndTheOutput)
{
    const Cli_Signal_Case& c = GetParam();
    Reg(0xEC) = 0x80; // pin 04 an input with data bit 1
    Reg(0xED) = 0x80;
    // Records the delivery of c.sig: how often it came, and the access count, permission calls,
    // standard output size and configuration state at that moment.
    const Signal_Recorder recorder(c.sig);
    // Raises the signal during access number raise_at. Blocked_When_Raised then confirms it was
    // blocked at that moment, so delivery had to wait.
    Raise_At_Access(c.sig, c.raise_at);

    const Outcome o = Run(c.args);

    EXPECT_EQ(o.out, c.out);
    EXPECT_TRUE(Blocked_When_Raised());
    const Signal_Delivery& d = recorder.Delivery();
    EXPECT_EQ(d.deliveries, 1);
    EXPECT_EQ(d.accesses, c.delivered_at);
    EXPECT_EQ(d.permission_calls, c.permission_calls);
    EXPECT_FALSE(d.config_mode);
    // More than one permission call by delivery means the delivery came after the release. In that
    // case no access may follow it, and everything printed must already be in the standard output
    // file.
    if (c.permission_calls > 1) { // delivered after the release
        EXPECT_EQ(d.accesses, fake_hw::Accesses().size()) << "accesses after the delivery";
        EXPECT_EQ(d.stdout_bytes, static_cast<off_t>(o.out.size())) << "output not flushed first";
    }
    // Once the command has returned, the signal must no longer be blocked.
    EXPECT_FALSE(Is_Blocked(c.sig));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CliSignals,
    ::testing::Values(
        // Between the direction and the level of a set: both are written.
        Cli_Signal_Case{"SetBetweenDirectionAndLevel",
                        SIGTERM,
                        {"-set", "04", "out", "0"},
                        9 + 8,
                        9 + 16,
                        2,
                        ""},
        Cli_Signal_Case{"SetInTheLevelCycle", SIGTSTP, {"-set", "12", "in"}, 9 + 12, 9 + 16, 2, ""},
        Cli_Signal_Case{
            "Get", SIGINT, {"-get", "04"}, 9 + 10, 9 + 14, 2, "GP04 : Input(1)  High(1)\n"},
        Cli_Signal_Case{"All",
                        SIGHUP,
                        {"-all"},
                        9 + 60,
                        9 + 112,
                        2,
                        " Borad DIO Status :\n"
                        "             OOOO-IIII \n"
                        "      DIO    1234-1234 \n"
                        "             ==== ==== \n"
                        "     In/Out: OOOI OOOO \n"
                        "     Level : 0001 0000 \n"},
        Cli_Signal_Case{
            "Test", SIGQUIT, {"-test"}, 9 + 3, 9 + 14, 4, "ID(0x2E)= 0000\nID(0x4E)= 0000\n"},
        // In the enable cycle: delivered once that cycle is complete, before
        // the command's first cycle.
        Cli_Signal_Case{"EnableCycle", SIGTERM, {"-set", "04", "out", "1"}, 5, 9, 1, ""},
        Cli_Signal_Case{"UnknownWord",
                        SIGINT,
                        {"-GET", "12"},
                        7,
                        9,
                        1,
                        "Unknown argument! use -h or -? to get help.\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Runs "-get 12" with SIGTERM raised in access 12, telling standard error
// of every access from there on.
void Get_With_Signal_In_Access_12()
{
    // This is a plain TEST, not a Cli case, so the fake board is reset here instead of in
    // Cli::SetUp.
    fake_hw::Reset();
    fake_hw::On_Access([](std::size_t n) {
        if (n == 12) {
            raise(SIGTERM);
        }
        if (n >= 12) {
            // dprintf writes straight to the descriptor, so each line is out before the signal can
            // end the process.
            dprintf(STDERR_FILENO, "access %zu\n", n);
        }
    });
    const char* argv[] = {"ZR4_DIDO", "-get", "12", nullptr};
    Dispatch_Command(3, argv);
}

// With the default action, the pending signal ends the process right after
// the command's last port access and the release: a shell sees 128+N.
TEST(CliSignalsDeathTest, DefaultActionComesAfterTheCommand)
{
    // The last line printed must be "access 23", which is 9 + 14, the final access of -get.
    // SIGTERM's default action then ends the child, so std::_Exit(0) is never reached, and
    // reaching it would fail the test.
    EXPECT_EXIT(
        {
            Get_With_Signal_In_Access_12();
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "access 23\n$");
}

} // namespace
