// The register map and the checks made before libmodbus sees a request,
// and the [modbus] configuration keys.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "modbus_config.h"
#include "modbus_frames.h"
#include "modbus_ini.h"
#include "modbus_request.h"

namespace zr4::didod {
namespace {

// One row of the plan table: a PDU that `Adu` wraps with transaction 7 and unit 1, the verdict
// expected from `Plan_Request`, and the plan fields expected with it. Fields a row leaves out stay
// zero, so every read, exception or malformed row also asserts that mask, levels, unlatch and
// pulses are all zero.
struct Plan_Case {
    const char* what;
    std::vector<std::uint8_t> pdu;
    Verdict verdict;
    // The Modbus exception code expected, 0 unless the verdict is an exception: 1 for a function
    // outside the map, 2 for an address outside it or onto the wrong pins, 3 for a bad count, byte
    // count or value.
    std::uint8_t exception = 0;
    // Bit per pin (bit 0-3 are pins 01-04, bit 4-7 pins 11-14): the outputs driven for
    // `write_pins`, the pulse counters cleared for `clear`, or the counters preset for `preset`.
    std::uint8_t mask = 0;
    // The levels wanted under `mask`; meaningful only for `write_pins`.
    std::uint8_t levels = 0;
    // Bit per pin whose latch a `clear` resets, in the same bit order as `mask`.
    std::uint8_t unlatch = 0;
    // Preset values by pin bit index; a short initializer such as {0, 0, 70000} sets pin 03 and
    // leaves the rest zero.
    std::array<std::uint32_t, 8> pulses{};
};

// Pins 01-04 outputs, 11-14 inputs, as a fresh board has them.
constexpr std::uint8_t Inputs = 0xF0;

// The rows together trace the map: coils 0-7 are the pins, 32-39 clear counters and 40-47 clear
// latches; discrete inputs 0-7, 16 and 24-31; holding register 0 and the pulse pairs 32-47; input
// registers 0-1 and 16-63. Any run that touches a gap is refused whole with exception 2.
TEST(Modbus_Plan, Map_And_Exceptions)
{
    // A worked row: coils 38-41 with bits 0x0F map coils 38 and 39 to counter bits 6 and 7 (0xC0,
    // pins 13-14) and coils 40 and 41 to latch bits 0 and 1 (0x03, pins 01-02). Count limits are
    // checked before the address, so 2001 coils gives 3 while 2000 coils gives 2.
    const std::vector<Plan_Case> cases = {
        // Reads inside the map, and ranges that leave it.
        {"coils 0-7", {1, 0, 0, 0, 8}, Verdict::read},
        {"coils 0-8 run past the pins", {1, 0, 0, 0, 9}, Verdict::exception, 2},
        {"coils 32-39 (counter clears)", {1, 0, 32, 0, 8}, Verdict::read},
        {"coils 31-32 straddle a gap", {1, 0, 31, 0, 2}, Verdict::exception, 2},
        {"coils 40-47 (latch clears)", {1, 0, 40, 0, 8}, Verdict::read},
        {"coils 32-47: counter and latch clears in one run", {1, 0, 32, 0, 16}, Verdict::read},
        {"coil 48", {1, 0, 48, 0, 1}, Verdict::exception, 2},
        {"coils 40-48 run past the latch clears", {1, 0, 40, 0, 9}, Verdict::exception, 2},
        {"coils 0-47 cover the gap", {1, 0, 0, 0, 48}, Verdict::exception, 2},
        {"coils count 0", {1, 0, 0, 0, 0}, Verdict::exception, 3},
        {"coils count 2001", {1, 0, 0, 0x07, 0xD1}, Verdict::exception, 3},
        {"coils count 2000 past the map", {1, 0, 0, 0x07, 0xD0}, Verdict::exception, 2},
        {"discrete inputs 0-7", {2, 0, 0, 0, 8}, Verdict::read},
        {"discrete input 16", {2, 0, 16, 0, 1}, Verdict::read},
        {"discrete inputs 7-8", {2, 0, 7, 0, 2}, Verdict::exception, 2},
        {"discrete inputs 0-16 cover the gap", {2, 0, 0, 0, 17}, Verdict::exception, 2},
        {"discrete input 17", {2, 0, 17, 0, 1}, Verdict::exception, 2},
        {"discrete inputs 24-31 (latches)", {2, 0, 24, 0, 8}, Verdict::read},
        {"discrete input 31", {2, 0, 31, 0, 1}, Verdict::read},
        {"discrete input 23", {2, 0, 23, 0, 1}, Verdict::exception, 2},
        {"discrete inputs 16-24 cover the gap", {2, 0, 16, 0, 9}, Verdict::exception, 2},
        {"discrete inputs 31-32", {2, 0, 31, 0, 2}, Verdict::exception, 2},
        {"discrete input 32", {2, 0, 32, 0, 1}, Verdict::exception, 2},
        {"holding register 0", {3, 0, 0, 0, 1}, Verdict::read},
        {"holding registers 0-1", {3, 0, 0, 0, 2}, Verdict::exception, 2},
        {"holding registers 32-47 (pulse counters)", {3, 0, 32, 0, 16}, Verdict::read},
        {"holding register 33 (a low word alone)", {3, 0, 33, 0, 1}, Verdict::read},
        {"holding registers 31-32", {3, 0, 31, 0, 2}, Verdict::exception, 2},
        {"holding registers 47-48", {3, 0, 47, 0, 2}, Verdict::exception, 2},
        {"holding registers 0-32 cover the gap", {3, 0, 0, 0, 33}, Verdict::exception, 2},
        {"holding registers count 126", {3, 0, 0, 0, 126}, Verdict::exception, 3},
        {"input registers 0-1", {4, 0, 0, 0, 2}, Verdict::read},
        {"input registers 16-31", {4, 0, 16, 0, 16}, Verdict::read},
        {"input register 31 (a low word alone)", {4, 0, 31, 0, 1}, Verdict::read},
        {"input register 2", {4, 0, 2, 0, 1}, Verdict::exception, 2},
        {"input registers 16-32 run into the pulses", {4, 0, 16, 0, 17}, Verdict::read},
        {"input registers 32-47 (pulse counters)", {4, 0, 32, 0, 16}, Verdict::read},
        {"input registers 48-63 (frequencies)", {4, 0, 48, 0, 16}, Verdict::read},
        {"input registers 16-63 in one run", {4, 0, 16, 0, 48}, Verdict::read},
        {"input registers 47-48 (pin 14's pulses, pin 01's frequency)",
         {4, 0, 47, 0, 2},
         Verdict::read},
        {"input registers 0-16 cover the gap", {4, 0, 0, 0, 17}, Verdict::exception, 2},
        {"input register 64", {4, 0, 64, 0, 1}, Verdict::exception, 2},
        {"input registers 62-64", {4, 0, 62, 0, 3}, Verdict::exception, 2},
        {"input register 0xFFFF wraps nothing", {4, 0xFF, 0xFF, 0, 2}, Verdict::exception, 2},
        // Single coil writes.
        {"coil 2 on", {5, 0, 2, 0xFF, 0}, Verdict::write_pins, 0, 0x04, 0x04},
        {"coil 0 off", {5, 0, 0, 0, 0}, Verdict::write_pins, 0, 0x01, 0x00},
        {"coil 4 is input 11", {5, 0, 4, 0xFF, 0}, Verdict::exception, 2},
        {"coil value 0x0001", {5, 0, 0, 0, 1}, Verdict::exception, 3},
        {"coil value 0xFFFF", {5, 0, 0, 0xFF, 0xFF}, Verdict::exception, 3},
        {"coil 8", {5, 0, 8, 0xFF, 0}, Verdict::exception, 2},
        {"coil 33 on clears counter of pin 02", {5, 0, 33, 0xFF, 0}, Verdict::clear, 0, 0x02},
        {"coil 33 off clears nothing", {5, 0, 33, 0, 0}, Verdict::clear, 0, 0x00},
        {"coil 36 (input pin counter) clears", {5, 0, 36, 0xFF, 0}, Verdict::clear, 0, 0x10},
        {"coil 40 on clears the latch of pin 01",
         {5, 0, 40, 0xFF, 0},
         Verdict::clear,
         0,
         0,
         0,
         0x01},
        {"coil 47 on clears the latch of pin 14",
         {5, 0, 47, 0xFF, 0},
         Verdict::clear,
         0,
         0,
         0,
         0x80},
        {"coil 44 off clears nothing", {5, 0, 44, 0, 0}, Verdict::clear},
        {"coil 48 on", {5, 0, 48, 0xFF, 0}, Verdict::exception, 2},
        // Multiple coil writes.
        {"coils 0-3 = 1010", {15, 0, 0, 0, 4, 1, 0x05}, Verdict::write_pins, 0, 0x0F, 0x05},
        {"coils 1-2 = 11", {15, 0, 1, 0, 2, 1, 0x03}, Verdict::write_pins, 0, 0x06, 0x06},
        {"coils 2-4 touch input 11: refused whole",
         {15, 0, 2, 0, 3, 1, 0x01},
         Verdict::exception,
         2},
        {"coils 32-39 clear 32 and 39", {15, 0, 32, 0, 8, 1, 0x81}, Verdict::clear, 0, 0x81},
        {"coils 30-33 straddle", {15, 0, 30, 0, 4, 1, 0x0F}, Verdict::exception, 2},
        {"coils 32-47 clear counter 02 and latches 01 and 14",
         {15, 0, 32, 0, 16, 2, 0x02, 0x81},
         Verdict::clear,
         0,
         0x02,
         0,
         0x81},
        {"coils 38-41 clear counters 13-14 and latches 01-02",
         {15, 0, 38, 0, 4, 1, 0x0F},
         Verdict::clear,
         0,
         0xC0,
         0,
         0x03},
        {"coils 46-48 run past", {15, 0, 46, 0, 3, 1, 0x07}, Verdict::exception, 2},
        {"coils byte count too big", {15, 0, 0, 0, 4, 2, 0x0F, 0}, Verdict::exception, 3},
        {"coils count 0", {15, 0, 0, 0, 0, 0}, Verdict::exception, 3},
        {"coils count 1969", {15, 0, 0, 0x07, 0xB1, 1, 0}, Verdict::exception, 3},
        // Holding register writes.
        {"register 0 = 0x0A", {6, 0, 0, 0, 0x0A}, Verdict::write_pins, 0, 0x0F, 0x0A},
        {"register 0 with an input bit", {6, 0, 0, 0, 0x10}, Verdict::exception, 2},
        {"register 0 = 0x100", {6, 0, 0, 1, 0}, Verdict::exception, 3},
        {"register 1", {6, 0, 1, 0, 0}, Verdict::exception, 2},
        {"registers 0 = 0x03 (FC 16)",
         {16, 0, 0, 0, 1, 2, 0, 3},
         Verdict::write_pins,
         0,
         0x0F,
         0x03},
        {"registers 0-1 (FC 16)", {16, 0, 0, 0, 2, 4, 0, 3, 0, 0}, Verdict::exception, 2},
        {"registers byte count odd", {16, 0, 0, 0, 1, 1, 0}, Verdict::exception, 3},
        {"registers count 124", {16, 0, 0, 0, 124, 248}, Verdict::malformed},
        // Pulse presets: whole pairs, high word first.
        {"registers 32-33 preset pin 01",
         {16, 0, 32, 0, 2, 4, 0x12, 0x34, 0x56, 0x78},
         Verdict::preset,
         0,
         0x01,
         0,
         0,
         {0x12345678}},
        {"registers 34-37 preset pins 02 and 03",
         {16, 0, 34, 0, 4, 8, 0, 0, 0, 0, 0, 1, 0x11, 0x70},
         Verdict::preset,
         0,
         0x06,
         0,
         0,
         {0, 0, 70000}},
        {"registers 46-47 preset pin 14 to 2^32-1",
         {16, 0, 46, 0, 2, 4, 0xFF, 0xFF, 0xFF, 0xFF},
         Verdict::preset,
         0,
         0x80,
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}},
        {"register 32 alone (FC 6)", {6, 0, 32, 0, 1}, Verdict::exception, 2},
        {"register 33 alone (FC 6)", {6, 0, 33, 0, 1}, Verdict::exception, 2},
        {"register 32 alone (FC 16)", {16, 0, 32, 0, 1, 2, 0, 1}, Verdict::exception, 2},
        {"registers 33-34 split two pairs",
         {16, 0, 33, 0, 2, 4, 0, 0, 0, 1},
         Verdict::exception,
         2},
        {"registers 32-34 end in half a pair",
         {16, 0, 32, 0, 3, 6, 0, 0, 0, 1, 0, 0},
         Verdict::exception,
         2},
        {"registers 46-49 run past",
         {16, 0, 46, 0, 4, 8, 0, 0, 0, 1, 0, 0, 0, 1},
         Verdict::exception,
         2},
        {"registers 30-33 cover the gap",
         {16, 0, 30, 0, 4, 8, 0, 0, 0, 1, 0, 0, 0, 1},
         Verdict::exception,
         2},
        {"preset byte count short", {16, 0, 32, 0, 2, 2, 0, 1}, Verdict::exception, 3},
        // Function codes outside the map.
        {"FC 07", {7}, Verdict::exception, 1},
        {"FC 23", {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0}, Verdict::exception, 1},
        {"FC 0x81 is a reply's code", {0x81, 0, 0, 0, 1}, Verdict::malformed},
        {"FC 0xFF", {0xFF}, Verdict::malformed},
        {"FC 0x7F", {0x7F, 1, 2}, Verdict::exception, 1},
        {"FC 0", {0}, Verdict::exception, 1},
        // Lengths that do not fit the function: the frame is broken.
        {"FC 01 one byte short", {1, 0, 0, 0}, Verdict::malformed},
        {"FC 03 one byte long", {3, 0, 0, 0, 1, 0}, Verdict::malformed},
        {"FC 15 without byte count", {15, 0, 0, 0, 1}, Verdict::malformed},
        {"FC 15 byte count past the frame", {15, 0, 0, 0, 8, 2, 0xFF}, Verdict::malformed},
        {"FC 16 data after the byte count", {16, 0, 0, 0, 1, 2, 0, 1, 0}, Verdict::malformed},
    };
    // SCOPED_TRACE labels every failure inside the loop with the row's text, since all rows share
    // the same assertions.
    for (const Plan_Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto adu = Adu(c.pdu);
        // Ties the frame builder to the header parser: `Adu` puts the PDU size plus one in the
        // length field, so a 5-byte PDU gives length 6 and a 12-byte frame, which `Adu_Length`
        // must report.
        ASSERT_EQ(Adu_Length(adu.data()), static_cast<int>(adu.size()));
        // `Inputs` (0xF0) is the direction mask, so only coils 0-3 and register bits 0-3 can be
        // written in these rows.
        const Request_Plan plan = Plan_Request(adu.data(), adu.size(), Inputs);
        // Verdicts are compared as ints so that a failure prints a number rather than raw bytes.
        EXPECT_EQ(static_cast<int>(plan.verdict), static_cast<int>(c.verdict));
        EXPECT_EQ(plan.exception, c.exception);
        EXPECT_EQ(plan.mask, c.mask);
        EXPECT_EQ(plan.levels, c.levels);
        EXPECT_EQ(plan.unlatch, c.unlatch);
        EXPECT_EQ(plan.pulses, c.pulses);
    }
}

// 16 registers are eight high/low pairs, one per pin, so the byte count is 32 and the frame
// carries 32 data bytes.
TEST(Modbus_Plan, Every_Pin_Preset_In_One_Write)
{
    Bytes pdu = {16, 0, 32, 0, 16, 32};
    std::array<std::uint32_t, 8> wanted{};
    for (std::uint32_t i = 0; i < 8; ++i) {
        // For example pin index 0 gets 0x01000000 and index 7 gets 0x08000007, so a swap of pins
        // or of words within a pair shows up.
        wanted.at(i) = 0x01000000U * (i + 1) + i; // both words differ from pin to pin
        // Bytes go high first, matching the high-word-first order of each pair.
        for (const int shift : {24, 16, 8, 0}) {
            pdu.push_back(static_cast<std::uint8_t>(wanted.at(i) >> shift));
        }
    }
    const auto adu = Adu(pdu);
    const Request_Plan plan = Plan_Request(adu.data(), adu.size(), Inputs);
    EXPECT_EQ(plan.verdict, Verdict::preset);
    // The mask is 0xFF although pins 11-14 are inputs here: presets are not limited to outputs,
    // unlike coil and register writes.
    EXPECT_EQ(plan.mask, 0xFF);
    EXPECT_EQ(plan.pulses, wanted);
}

// Rows show `Centihertz` scaling by 100 and rounding to the nearest step: 12.344 Hz is 1234.4,
// giving 1234, and 12.346 gives 1235. Negative values and NaN give 0, and anything at or past
// 2^32-1 hundredths, infinity included, saturates there.
TEST(Modbus_Plan, Frequencies_In_Hundredths_Of_A_Hertz)
{
    struct Hz_Case {
        double hz;
        std::uint32_t registers;
    };
    // The largest register value as a double, so the edge rows can be built from it.
    const double max = std::numeric_limits<std::uint32_t>::max();
    const std::vector<Hz_Case> cases = {
        {0, 0},
        {-3, 0},
        {std::nan(""), 0},
        {0.004, 0},
        {0.006, 1},
        {0.5, 50},
        {1, 100},
        {12.344, 1234},
        {12.346, 1235},
        {999.999, 100000},
        {(max - 1) / 100, 4294967294U},
        {max / 100, 4294967295U},
        {1e12, 4294967295U},
        {std::numeric_limits<double>::infinity(), 4294967295U},
    };
    // Streaming `c.hz` names the failing row, as the table has no label column.
    for (const Hz_Case& c : cases) {
        EXPECT_EQ(Centihertz(c.hz), c.registers) << c.hz;
    }
}

// 0xEE leaves bits 0 and 4 (pins 01 and 11) as outputs, so writing 0x11 drives both and the mask
// follows the current directions, not a fixed 0x0F. 0x13 also sets bit 1, pin 02, which is an
// input here, so it is refused with 2.
TEST(Modbus_Plan, Holding_Register_Drives_Every_Output_Of_The_Current_Directions)
{
    // Pins 01 and 11 outputs, the rest inputs.
    const std::uint8_t inputs = 0xEE;
    const auto adu = Adu({6, 0, 0, 0, 0x11});
    const Request_Plan plan = Plan_Request(adu.data(), adu.size(), inputs);
    EXPECT_EQ(plan.verdict, Verdict::write_pins);
    EXPECT_EQ(plan.mask, 0x11);
    EXPECT_EQ(plan.levels, 0x11);
    const auto refused = Adu({6, 0, 0, 0, 0x13});
    EXPECT_EQ(Plan_Request(refused.data(), refused.size(), inputs).exception, 2);
}

// Units 0, 1 and 255 are served; every other unit gets exception 0x0B.
TEST(Modbus_Plan, Unit_Identifiers)
{
    for (const int unit : {0, 1, 255}) {
        const auto adu = Adu({1, 0, 0, 0, 8}, 7, static_cast<std::uint8_t>(unit));
        EXPECT_EQ(Plan_Request(adu.data(), adu.size(), Inputs).verdict, Verdict::read) << unit;
    }
    for (const int unit : {2, 7, 247, 254}) {
        const auto adu = Adu({1, 0, 0, 0, 8}, 7, static_cast<std::uint8_t>(unit));
        // A reply's function code stays malformed even for a foreign unit, so that check wins over
        // the unit check.
        const auto reply_code = Adu({0x81, 0, 0, 0, 8}, 7, static_cast<std::uint8_t>(unit));
        EXPECT_EQ(Plan_Request(reply_code.data(), reply_code.size(), Inputs).verdict,
                  Verdict::malformed);
        const Request_Plan plan = Plan_Request(adu.data(), adu.size(), Inputs);
        EXPECT_EQ(plan.verdict, Verdict::exception) << unit;
        EXPECT_EQ(plan.exception, 0x0B) << unit;
    }
}

// `Adu_Length` reads only the seven header bytes: with protocol 0 and a length field of 2 to 254
// it returns 6 plus that field (6 gives 12, 254 gives the 260-byte maximum), and -1 otherwise.
TEST(Modbus_Plan, Header_Bounds)
{
    struct Header_Case {
        std::vector<std::uint8_t> head;
        int length;
    };
    const std::vector<Header_Case> cases = {
        {{0, 1, 0, 0, 0, 6, 1}, 12},       {{0, 1, 0, 0, 0, 2, 1}, 8},  // unit and function alone
        {{0, 1, 0, 0, 0, 1, 1}, -1},                                    // no function code
        {{0, 1, 0, 0, 0, 0, 1}, -1},                                    // nothing
        {{0, 1, 0, 0, 0, 254, 1}, 260},                                 // the longest ADU
        {{0, 1, 0, 0, 0, 255, 1}, -1},                                  // 261 bytes
        {{0, 1, 0, 0, 1, 0, 1}, -1},                                    // 262 bytes
        {{0, 1, 0, 0, 0xFF, 0xFF, 1}, -1}, {{0, 1, 0, 1, 0, 6, 1}, -1}, // protocol 1
        {{0, 1, 0x80, 0, 0, 6, 1}, -1},
    };
    for (const Header_Case& c : cases) {
        // On failure the protocol's high byte and both length bytes are printed to tell the rows
        // apart.
        EXPECT_EQ(Adu_Length(c.head.data()), c.length)
            << int{c.head[2]} << " " << int{c.head[4]} << " " << int{c.head[5]};
    }
}

// Builds a peer address by reusing the listen parser, so peers are written as "address:port" like
// the `listen` key; a bad text fails the calling test through EXPECT_TRUE.
sockaddr_storage Peer(const char* text)
{
    sockaddr_storage address{};
    socklen_t length = 0;
    EXPECT_TRUE(Parse_Listen(text, address, length)) << text;
    return address;
}

// Accepted forms are a dotted IPv4 address or a bracketed IPv6 one, a colon and a decimal port of
// at most 65535 with no sign and at most nine characters. `Address_Text` shows the port without
// its leading zeros, so "000000502" reads back as 502.
TEST(Modbus_Config, Listen_Addresses)
{
    struct Listen_Case {
        const char* text;
        bool good;
        const char* shown;
    };
    const std::vector<Listen_Case> cases = {
        {"127.0.0.1:1502", true, "127.0.0.1:1502"},
        {"0.0.0.0:502", true, "0.0.0.0:502"},
        {"[::1]:1502", true, "[::1]:1502"},
        {"[::]:502", true, "[::]:502"},
        {"[::ffff:127.0.0.1]:502", true, "[::ffff:127.0.0.1]:502"},
        {"127.0.0.1", false, ""},
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:65536", false, ""},
        {"127.0.0.1:-1", false, ""},
        {"127.0.0.1:+502", false, ""},
        {"::1:502", false, ""}, // IPv6 needs its brackets
        {"localhost:502", false, ""},
        {"[127.0.0.1]:502", false, ""},
        {"127.0.0.256:502", false, ""},
        {"127.0.0.1:000000502", true, "127.0.0.1:502"}, // nine characters, as every number here
        {"127.0.0.1:0000000502", false, ""},
    };
    for (const Listen_Case& c : cases) {
        sockaddr_storage address{};
        socklen_t length = 0;
        EXPECT_EQ(Parse_Listen(c.text, address, length), c.good) << c.text;
        if (c.good) {
            EXPECT_EQ(Address_Text(address), c.shown);
        }
    }
}

// Entries are separated by commas, with spaces allowed after them, and IPv4 and IPv6 entries can
// be mixed in one list.
TEST(Modbus_Config, Allow_List)
{
    std::vector<Cidr> allow;
    ASSERT_TRUE(Parse_Cidr_List("127.0.0.1/32, 10.1.0.0/16,::1/128", allow));
    EXPECT_TRUE(Peer_Allowed(allow, Peer("127.0.0.1:4000")));
    EXPECT_FALSE(Peer_Allowed(allow, Peer("127.0.0.2:4000")));
    EXPECT_TRUE(Peer_Allowed(allow, Peer("10.1.255.3:1")));
    EXPECT_FALSE(Peer_Allowed(allow, Peer("10.2.0.1:1")));
    EXPECT_TRUE(Peer_Allowed(allow, Peer("[::1]:1")));
    EXPECT_FALSE(Peer_Allowed(allow, Peer("[::2]:1")));
    // An IPv4 client of a dual-stack socket is judged by its IPv4 address.
    EXPECT_TRUE(Peer_Allowed(allow, Peer("[::ffff:10.1.2.3]:1")));
    EXPECT_FALSE(Peer_Allowed(allow, Peer("[::ffff:127.0.0.2]:1")));

    ASSERT_TRUE(Parse_Cidr_List("0.0.0.0/0", allow));
    EXPECT_TRUE(Peer_Allowed(allow, Peer("192.0.2.1:1")));
    EXPECT_FALSE(Peer_Allowed(allow, Peer("[2001:db8::1]:1")));

    for (const char* bad : {"", "127.0.0.1/33", "127.0.0.1/8", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                            "10.0.0.0/8,", "host/8", "10.0.0.0/08a"}) {
        // Each bad parse works on a copy, and the size check shows a failed parse leaves the list
        // as it was.
        std::vector<Cidr> kept = allow;
        EXPECT_FALSE(Parse_Cidr_List(bad, kept)) << bad;
        EXPECT_EQ(kept.size(), allow.size()) << bad;
    }
}

// The section and the pins' `safe` key, read as the daemon reads its file.
TEST(Modbus_Config, Keys_Defaults_And_Errors)
{
    Modbus_Config config;
    // `Read_Modbus_Ini` returns an empty problem on success; a file without the section is valid
    // and leaves Modbus off.
    EXPECT_FALSE(test::Read_Modbus_Ini("", config)); // no section: off
    EXPECT_FALSE(config.enabled);

    // `listen` has no default, so a section without it fails with a message naming the key.
    const auto missing = test::Read_Modbus_Ini("[modbus]\nmax_clients = 4\n", config);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->message.find("listen"), std::string::npos);
    EXPECT_FALSE(config.enabled) << "a file with an error changes nothing";
    // With `listen` set, the other keys keep their defaults, checked below.
    ASSERT_FALSE(
        test::Read_Modbus_Ini("[modbus]\nmax_clients = 4\nlisten = 127.0.0.1:1502\n", config));
    EXPECT_TRUE(config.enabled);
    // The default allow list is loopback alone.
    EXPECT_TRUE(Peer_Allowed(config.allow, Peer("127.9.9.9:1")));
    EXPECT_TRUE(Peer_Allowed(config.allow, Peer("[::1]:1")));
    EXPECT_FALSE(Peer_Allowed(config.allow, Peer("192.0.2.1:1")));
    EXPECT_EQ(config.idle_timeout_ms, 10000);
    EXPECT_EQ(config.watchdog_ms, 0);
    EXPECT_EQ(config.max_clients, 4);

    struct Key_Case {
        const char* key;
        const char* value;
        bool good;
    };
    // Ranges bound by the rows: max_clients 1-64, idle_timeout_ms 100-3600000, watchdog_ms 0 or
    // 10-3600000. Numbers take no trailing space, sign or exponent, and key names are matched
    // exactly, so "Listen" and "port" are unknown.
    const std::vector<Key_Case> cases = {
        {"max_clients", "1", true},
        {"max_clients", "64", true},
        {"max_clients", "0", false},
        {"max_clients", "65", false},
        {"max_clients", "16 ", false},
        {"idle_timeout_ms", "100", true},
        {"idle_timeout_ms", "99", false},
        {"idle_timeout_ms", "3600000", true},
        {"idle_timeout_ms", "3600001", false},
        {"watchdog_ms", "0", true},
        {"watchdog_ms", "9", false},
        {"watchdog_ms", "10", true},
        {"watchdog_ms", "3600001", false},
        {"watchdog_ms", "-5", false},
        {"watchdog_ms", "1e3", false},
        {"listen", "nowhere", false},
        {"allow", "::/0", true},
        {"port", "502", false},
        {"Listen", "127.0.0.1:502", false},
    };
    // Each value through its row, as the file's reader hands it over (a
    // value with a space at its end cannot be written in the file).
    for (const Key_Case& c : cases) {
        // `Find_Key` looks the name up in the `Modbus_Keys` table and gives null for an unknown
        // key, which is counted here as a bad row.
        const ini::Key_Row<Modbus_Config>* row = ini::Find_Key<Modbus_Config>(Modbus_Keys(), c.key);
        const ini::Problem problem =
            row == nullptr ? ini::Problem("unknown") : row->apply(config, c.value);
        // `!problem` holds when the row accepted the value.
        EXPECT_EQ(!problem, c.good) << c.key << "=" << c.value << ": " << problem.value_or("");
    }

    // Index 3 is pin 04; an unread file leaves every pin's safe level at low.
    test::Modbus_File file;
    EXPECT_EQ(file.safe[3], Safe_Level::low);
    // "hold" and "1" are accepted, the latter as high; the loop below shows that other spellings,
    // including "high", "Hold" and "01", are refused.
    ASSERT_FALSE(test::Read_Modbus_Ini("[pin 04]\nsafe = hold\n[pin 01]\nsafe = 1\n", file));
    EXPECT_EQ(file.safe[3], Safe_Level::hold);
    EXPECT_EQ(file.safe[0], Safe_Level::high);
    for (const char* bad : {"2", "high", "", "Hold", "01"}) {
        EXPECT_TRUE(test::Read_Modbus_Ini(std::string("[pin 02]\nsafe = ") + bad + "\n", file))
            << bad;
    }
    // Every failed read left pin 02 at its default low.
    EXPECT_EQ(file.safe[1], Safe_Level::low);
}

} // namespace
} // namespace zr4::didod
