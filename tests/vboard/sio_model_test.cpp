// The controller model's configuration-port protocol, and the pieces of
// vboard that need no traced program: instruction decoding, --set, --pin
// and the reports.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"
#include "reports.h"
#include "io_decode.h"
#include "sio_model.h"
#include "stimulus.h"

namespace {

// Fixture that drives the register model directly, with no fake platform. The state is owned here
// and reset for each test, and board points at it with both controllers present. Out and In go
// through Write_Port and Read_Port, the same entry points a decoded instruction would use.
class Model : public ::testing::Test {
protected:
    void SetUp() override
    {
        sio_model::Reset_State(*state);
        board = {state.get(), {true, true}};
    }

    void Enter(std::uint16_t index = 0x2E)
    {
        sio_model::Write_Port(board, index, 0x87);
        sio_model::Write_Port(board, index, 0x87);
    }

    void Out(std::uint16_t port, std::uint8_t v) { sio_model::Write_Port(board, port, v); }
    std::uint8_t In(std::uint16_t port) { return sio_model::Read_Port(board, port); }
    bool Config(int chip) const { return state->chip[chip].config_mode != 0; }

    // Board holds only a raw pointer to this state, set in SetUp, so the state must live as long
    // as board does.
    std::unique_ptr<sio_model::Board_State> state = std::make_unique<sio_model::Board_State>();
    sio_model::Board board{};
};

// One 0x87 is not enough; the second one enters configuration mode, and 0xAA leaves it.
TEST_F(Model, TwoConsecutiveEntryKeysEnterAndExitKeyLeaves)
{
    Out(0x2E, 0x87);
    EXPECT_FALSE(Config(0));
    Out(0x2E, 0x87);
    EXPECT_TRUE(Config(0));
    Out(0x2E, 0xAA);
    EXPECT_FALSE(Config(0));
}

// Another index value between the keys (0x55) restarts the count. A data-port read between the two
// keys also breaks the pair, so the keys must be adjacent accesses to that controller.
TEST_F(Model, EntryKeysMustBeConsecutive)
{
    Out(0x2E, 0x87);
    Out(0x2E, 0x55);
    Out(0x2E, 0x87);
    EXPECT_FALSE(Config(0));
    Out(0x2E, 0x55);
    Out(0x2E, 0x87);
    In(0x2F);
    Out(0x2E, 0x87);
    EXPECT_FALSE(Config(0));
}

// Before entry, the data read gives 0xFF and the write of 0x34 is lost: once in configuration mode
// the register still reads 0x12. After the exit key, reads give 0xFF again.
TEST_F(Model, OutsideConfigurationModeDataReadsFFAndWritesAreLost)
{
    sio_model::Register(state->chip[0], 7, 0xED) = 0x12;
    Out(0x2E, 0xED);
    EXPECT_EQ(In(0x2F), 0xFF);
    Out(0x2F, 0x34);
    Enter();
    Out(0x2E, 0x07);
    Out(0x2F, 7);
    Out(0x2E, 0xED);
    EXPECT_EQ(In(0x2F), 0x12);
    Out(0x2E, 0xAA);
    EXPECT_EQ(In(0x2F), 0xFF);
}

// Register 0x07 picks the logical device, so 0xF0 written under device 7 (0x11) reads 0 under
// device 3. Register 0x22 lives in global[], so the value written under device 7 reads back under
// device 3. Register 0x07 itself is global and keeps the last selection, 3.
TEST_F(Model, DeviceRegistersFollowTheSelectedDeviceGlobalOnesDoNot)
{
    Enter();
    Out(0x2E, 0x07);
    Out(0x2F, 7);
    Out(0x2E, 0xF0);
    Out(0x2F, 0x11);
    Out(0x2E, 0x22);
    Out(0x2F, 0x33);
    Out(0x2E, 0x07);
    Out(0x2F, 3);
    Out(0x2E, 0xF0);
    EXPECT_EQ(In(0x2F), 0x00);
    Out(0x2E, 0x22);
    EXPECT_EQ(In(0x2F), 0x33);
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, 0xF0), 0x11);
    EXPECT_EQ(state->chip[0].global[0x22], 0x33);
    EXPECT_EQ(state->chip[0].global[0x07], 3);
}

// Entering at 0x2E leaves chip 1 outside configuration mode, and each controller answers its own
// global 0x20.
TEST_F(Model, TheTwoAddressesAreSeparateControllers)
{
    state->chip[0].global[0x20] = 0xAB;
    state->chip[1].global[0x20] = 0xCD;
    Enter(0x2E);
    EXPECT_FALSE(Config(1));
    Out(0x2E, 0x20);
    EXPECT_EQ(In(0x2F), 0xAB);
    Enter(0x4E);
    Out(0x4E, 0x20);
    EXPECT_EQ(In(0x4F), 0xCD);
}

// With chip 1 absent, keys, index writes and data writes at 0x4E/0x4F change nothing, and reads
// give 0xFF. Port 0x80, which belongs to neither controller, behaves the same. The memcmp against
// a full copy taken beforehand proves that no byte of the state changed.
TEST_F(Model, AbsentControllerAndOtherPortsAnswerNothing)
{
    board.present[1] = false;
    const auto before = std::make_unique<sio_model::Board_State>(*state);
    Enter(0x4E);
    Out(0x4E, 0x20);
    Out(0x4F, 0x99);
    EXPECT_EQ(In(0x4F), 0xFF);
    EXPECT_EQ(In(0x80), 0xFF);
    Out(0x80, 0x12);
    EXPECT_EQ(std::memcmp(before.get(), state.get(), sizeof *state), 0);
}

// --- instruction decoding ----------------------------------------------------

struct Decode_Case {
    // `width` is 1, 2 or 4 bytes, and `length` is every byte consumed, prefixes included.
    std::vector<std::uint8_t> code;
    vboard::Io_Kind kind;
    int width;
    bool string;
    std::uint16_t port;
    std::uint8_t length;
};

class Decode : public ::testing::TestWithParam<Decode_Case> {};

TEST_P(Decode, RecognisesTheForms)
{
    const Decode_Case c = GetParam();
    // The third argument gives the value for the forms that take their port from dx. An expected
    // port of 0x002F shows that only its low 16 bits are used, while immediate forms take the port
    // from the byte after the opcode.
    const vboard::Io_Instruction io = vboard::Decode_Io(c.code.data(), c.code.size(), 0xABCD002F);
    EXPECT_EQ(io.kind, c.kind);
    // For not_io the other fields are left unchecked.
    if (c.kind != vboard::Io_Kind::not_io) {
        EXPECT_EQ(io.width, c.width);
        EXPECT_EQ(io.string, c.string);
        EXPECT_EQ(io.port, c.port);
        EXPECT_EQ(io.length, c.length);
    }
}

using K = vboard::Io_Kind;
// 0x66 narrows only the dword forms (0xED, 0xEF, 0xE5, 0xE7, 0x6D, 0x6F) to 2 bytes; the byte
// forms stay 1. Rep, REX and segment prefixes are skipped but counted in the length. A lock
// prefix, a missing immediate byte or more than fifteen bytes give not_io.
INSTANTIATE_TEST_SUITE_P(
    Forms, Decode,
    ::testing::Values(
        Decode_Case{{0xEE, 0x90}, K::out, 1, false, 0x002F, 1},     // out dx,al
        Decode_Case{{0xEC, 0x90}, K::in, 1, false, 0x002F, 1},      // in al,dx
        Decode_Case{{0xE6, 0x2E, 0x90}, K::out, 1, false, 0x2E, 2}, // out 0x2e,al
        Decode_Case{{0xE4, 0x4F, 0x90}, K::in, 1, false, 0x4F, 2},  // in al,0x4f
        Decode_Case{{0x40, 0xEE}, K::out, 1, false, 0x002F, 2},     // rex out dx,al
        Decode_Case{{0xF3, 0xEC}, K::in, 1, false, 0x002F, 2},      // rep is ignored
        Decode_Case{{0xED}, K::in, 4, false, 0x002F, 1},            // in eax,dx
        Decode_Case{{0x66, 0xEF}, K::out, 2, false, 0x002F, 2},     // out dx,ax
        // 0x66 does not widen the byte forms
        Decode_Case{{0x66, 0xEE}, K::out, 1, false, 0x002F, 2},
        Decode_Case{{0xE5, 0x2E}, K::in, 4, false, 0x2E, 2},        // in eax,0x2e
        Decode_Case{{0x66, 0xE7, 0x2E}, K::out, 2, false, 0x2E, 3}, // out 0x2e,ax
        Decode_Case{{0x6E}, K::out, 1, true, 0x002F, 1},            // outsb
        Decode_Case{{0xF3, 0x6C}, K::in, 1, true, 0x002F, 2},       // rep insb
        Decode_Case{{0x66, 0x6F}, K::out, 2, true, 0x002F, 2},      // outsw
        Decode_Case{{0x6D}, K::in, 4, true, 0x002F, 1},             // insd
        Decode_Case{{0x3E, 0xEC}, K::in, 1, false, 0x002F, 2},      // ds override
        Decode_Case{
            {0x26, 0x2E, 0x36, 0x64, 0x65, 0xE4, 0x4E}, K::in, 1, false, 0x4E, 7}, // segments
        Decode_Case{{0x89, 0x07}, K::not_io, 0, false, 0, 0},                      // mov [rdi],eax
        Decode_Case{{0xE4}, K::not_io, 0, false, 0, 0},                            // cut short
        Decode_Case{{0xF0, 0xEC}, K::not_io, 0, false, 0, 0},                      // lock: #UD
        Decode_Case{{0x66, 0x66, 0x66, 0x66, 0xEE}, K::out, 1, false, 0x002F, 5},
        // fourteen prefixes and the opcode: fifteen bytes, the longest
        Decode_Case{{0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                     0x3E, 0xEC},
                    K::in,
                    1,
                    false,
                    0x002F,
                    15},
        // one more is too long: the processor faults before looking at it
        Decode_Case{{0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                     0x3E, 0x3E, 0xEC},
                    K::not_io,
                    0,
                    false,
                    0,
                    0}));

// `address32` is expected only with 0x67, and `rep` with either 0xF2 or 0xF3.
struct String_Case {
    std::vector<std::uint8_t> code;
    bool rep;
    bool address32;
    vboard::Io_Segment segment;
};

class DecodeString : public ::testing::TestWithParam<String_Case> {};

// The length must equal the whole code, so every prefix is counted.
TEST_P(DecodeString, TellsCountAddressSizeAndSegment)
{
    const String_Case c = GetParam();
    const vboard::Io_Instruction io = vboard::Decode_Io(c.code.data(), c.code.size(), 0x80);
    ASSERT_TRUE(io.string);
    EXPECT_EQ(io.rep, c.rep);
    EXPECT_EQ(io.address32, c.address32);
    EXPECT_EQ(io.segment, c.segment);
    EXPECT_EQ(io.length, c.code.size());
}

using S = vboard::Io_Segment;
// When there are several segment prefixes, the last one decides: 0x64 then 0x3E gives flat, and
// 0x3E then 0x65 gives gs.
INSTANTIATE_TEST_SUITE_P(Prefixes, DecodeString,
                         ::testing::Values(String_Case{{0x6E}, false, false, S::flat},
                                           String_Case{{0xF2, 0x6C}, true, false, S::flat},
                                           String_Case{{0x67, 0xF3, 0x6E}, true, true, S::flat},
                                           String_Case{{0x64, 0x6E}, false, false, S::fs},
                                           String_Case{{0x65, 0xF3, 0x6E}, true, false, S::gs},
                                           String_Case{{0x64, 0x3E, 0x6E}, false, false, S::flat},
                                           String_Case{{0x3E, 0x65, 0x6E}, false, false, S::gs}));

// --- --set -----------------------------------------------------------------------

struct Setting_Case {
    const char* text;
    bool valid;
    int chip;
    std::uint8_t ldn;
    std::uint8_t reg;
    std::uint8_t value;
};

class SettingSyntax : public ::testing::TestWithParam<Setting_Case> {};

// On failure the message must quote the whole input text.
TEST_P(SettingSyntax, ParsesOrSaysWhy)
{
    const Setting_Case c = GetParam();
    vboard::Register_Setting s{};
    std::string error;
    ASSERT_EQ(vboard::Parse_Setting(c.text, s, error), c.valid) << error;
    if (c.valid) {
        EXPECT_EQ(s.chip, c.chip);
        EXPECT_EQ(s.ldn, c.ldn);
        EXPECT_EQ(s.reg, c.reg);
        EXPECT_EQ(s.value, c.value);
    } else {
        EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
}

// The form is PORT:DEVICE:REG=VALUE in hex, with an optional 0x and either letter case, and g
// selects global registers as ldn 0. Only 2e and 4e are accepted, as chips 0 and 1. Registers 0x20
// and 0x07 are accepted only with g, and 0xED and 0xF0 only with a device. A value above 0xFF, a
// missing or empty value, a non-hex device and a negative register are refused.
INSTANTIATE_TEST_SUITE_P(Texts, SettingSyntax,
                         ::testing::Values(Setting_Case{"2e:7:ed=ff", true, 0, 7, 0xED, 0xFF},
                                           Setting_Case{"2e:g:20=b4", true, 0, 0, 0x20, 0xB4},
                                           Setting_Case{"0x4E:0b:F0=0x5", true, 1, 0x0B, 0xF0, 5},
                                           Setting_Case{"4e:G:07=07", true, 1, 0, 0x07, 7},
                                           Setting_Case{"2f:7:ed=ff", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:7:20=ff", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:g:ed=ff", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:7:ed=100", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:7:ed", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:7:ed=", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:x:ed=1", false, 0, 0, 0, 0},
                                           Setting_Case{"2e:7:-1=1", false, 0, 0, 0, 0}));

// --- --pin ------------------------------------------------------------------------

struct Pin_Case {
    const char* text;
    bool valid;
    int index; // in board order: 01 02 03 04 11 12 13 14
    vboard::Pin_Direction direction;
    int level;
    const char* complaint; // part of the message when not valid
};

class PinSyntax : public ::testing::TestWithParam<Pin_Case> {};

// A refused pin must give a single line that starts with "--pin TEXT: " and names what is wrong.
TEST_P(PinSyntax, ParsesOrSaysWhy)
{
    const Pin_Case c = GetParam();
    vboard::Pin_Setting p{};
    std::string error;
    ASSERT_EQ(vboard::Parse_Pin(c.text, p, error), c.valid) << error;
    if (c.valid) {
        EXPECT_EQ(p.index, c.index);
        EXPECT_EQ(p.direction, c.direction);
        EXPECT_EQ(p.level, c.level);
    } else {
        EXPECT_EQ(error.rfind(std::string("--pin ") + c.text + ": ", 0), 0U) << error;
        EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

using D = vboard::Pin_Direction;
// Pins 1–4 take an optional leading zero, but 011, 5 and 10 are refused. The index follows board
// order, so 11 maps to 4 and 14 to 7. The level must be exactly 0 or 1. Without in: or out: the
// direction is keep, and any other shape draws the PIN=in:LEVEL usage.
INSTANTIATE_TEST_SUITE_P(
    Texts, PinSyntax,
    ::testing::Values(
        Pin_Case{"11=in:1", true, 4, D::input, 1, ""},
        Pin_Case{"04=out:0", true, 3, D::output, 0, ""},
        Pin_Case{"4=out:1", true, 3, D::output, 1, ""}, Pin_Case{"1=0", true, 0, D::keep, 0, ""},
        Pin_Case{"01=1", true, 0, D::keep, 1, ""}, Pin_Case{"14=in:0", true, 7, D::input, 0, ""},
        Pin_Case{"13=1", true, 6, D::keep, 1, ""}, Pin_Case{"5=1", false, 0, D::keep, 0, "pin"},
        Pin_Case{"10=1", false, 0, D::keep, 0, "pin"},
        Pin_Case{"011=1", false, 0, D::keep, 0, "pin"},
        Pin_Case{"+1=1", false, 0, D::keep, 0, "pin"}, Pin_Case{"=1", false, 0, D::keep, 0, "pin"},
        Pin_Case{"x=1", false, 0, D::keep, 0, "pin"},
        Pin_Case{"11=2", false, 0, D::keep, 0, "level"},
        Pin_Case{"11=in:2", false, 0, D::keep, 0, "level"},
        Pin_Case{"11=out:", false, 0, D::keep, 0, "level"},
        Pin_Case{"11=01", false, 0, D::keep, 0, "level"},
        Pin_Case{"11=", false, 0, D::keep, 0, "level"},
        Pin_Case{"11=high", false, 0, D::keep, 0, "PIN=in:LEVEL"},
        Pin_Case{"11=input:1", false, 0, D::keep, 0, "PIN=in:LEVEL"},
        Pin_Case{"11:in:1", false, 0, D::keep, 0, "PIN=in:LEVEL"},
        Pin_Case{"11", false, 0, D::keep, 0, "PIN=in:LEVEL"}));

// The pin-to-register map as the board documents it: pins 01-03 are bits
// 2, 1, 0 of group 4 (0xF0 I/O select, 0xF1 data), pin 04 bit 7 and pins
// 11-14 bits 6-3 of group 3 (0xEC, 0xED), all in logical device 7 at 0x2E;
// I/O select 1 is an input, data 1 is high.
struct Stimulus_Case {
    const char* pin;
    std::uint8_t io_reg;
    std::uint8_t io;   // the I/O select register afterwards, from 0x5A
    std::uint8_t data; // the data register afterwards, from 0x5A
};

class PinStimulus : public ::testing::TestWithParam<Stimulus_Case> {};

// All four registers start at 0x5A, and the pin's group must change only in its own bit while the
// other group stays 0x5A. The data register always follows its I/O select register at io_reg + 1.
TEST_P(PinStimulus, ChangesThePinsBitsOnly)
{
    const Stimulus_Case c = GetParam();
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Reset_State(*state);
    for (int reg : {0xEC, 0xED, 0xF0, 0xF1}) {
        sio_model::Register(state->chip[0], 7, static_cast<std::uint8_t>(reg)) = 0x5A;
    }
    vboard::Pin_Setting p{};
    std::string error;
    ASSERT_TRUE(vboard::Parse_Pin(c.pin, p, error)) << error;
    vboard::Apply_Stimulus(*state, {}, {p});
    const std::uint8_t data_reg = c.io_reg + 1;
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, c.io_reg), c.io);
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, data_reg), c.data);
    const std::uint8_t other = c.io_reg == 0xEC ? 0xF0 : 0xEC;
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, other), 0x5A);
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, other + 1), 0x5A);
}

// 0x5A is 0101 1010. For pin 01 (bit 2), in:1 sets the bit in both registers, giving 0x5E. For
// 11=out:1 (bit 6), the select bit is cleared (0x1A) and data keeps its set bit (0x5A). 13=0 keeps
// the direction and clears data bit 4, giving 0x4A.
INSTANTIATE_TEST_SUITE_P(Map, PinStimulus,
                         ::testing::Values(Stimulus_Case{"01=in:1", 0xF0, 0x5E, 0x5E},
                                           Stimulus_Case{"02=out:0", 0xF0, 0x58, 0x58},
                                           Stimulus_Case{"03=in:1", 0xF0, 0x5B, 0x5B},
                                           Stimulus_Case{"04=in:1", 0xEC, 0xDA, 0xDA},
                                           Stimulus_Case{"11=out:1", 0xEC, 0x1A, 0x5A},
                                           Stimulus_Case{"12=in:0", 0xEC, 0x7A, 0x5A},
                                           Stimulus_Case{"13=0", 0xEC, 0x5A, 0x4A},
                                           Stimulus_Case{"14=1", 0xEC, 0x5A, 0x5A}));

// The register setting is applied first and the pins after it, in order. 11=in:1 sets bit 6 of
// 0xEC and 0xED; 11=0 then clears only 0xED back to 0x00, and with 11=1 instead 0xED ends at 0x40
// despite the setting of 00.
TEST(Stimulus, PinsComeAfterRegistersAndTheLastWordCounts)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Reset_State(*state);
    vboard::Register_Setting r{};
    vboard::Pin_Setting first{};
    vboard::Pin_Setting second{};
    std::string error;
    ASSERT_TRUE(vboard::Parse_Setting("2e:7:ed=00", r, error));
    ASSERT_TRUE(vboard::Parse_Pin("11=in:1", first, error));
    ASSERT_TRUE(vboard::Parse_Pin("11=0", second, error));
    vboard::Apply_Stimulus(*state, {r}, {first, second});
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, 0xEC), 0x40);
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, 0xED), 0x00);
    ASSERT_TRUE(vboard::Parse_Pin("11=1", second, error));
    vboard::Apply_Stimulus(*state, {r}, {first, second});
    EXPECT_EQ(sio_model::Register(state->chip[0], 7, 0xED), 0x40);
}

// What a report writer writes about `board`.
std::string Report(const sio_model::Board& board,
                   void (*write)(std::FILE* out, const sio_model::Board& board))
{
    // The buffer is zero-filled, so after fclose flushes the report the text ends at the first
    // unused byte. A report longer than 1023 bytes would be cut short.
    char buffer[1024] = {};
    std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
    write(out, board);
    std::fclose(out);
    return buffer;
}

std::string Pin_Report(const sio_model::Board& board)
{
    return Report(board, vboard::Write_Pin_Report);
}

// Group 4 select 0xF0 = 0 makes pins 01–03 outputs, and bit 7 of 0xEC = 0x78 makes pin 04 one too.
// Bits 6–3 of 0x78 are all 1, so pins 11–14 are inputs. The levels come from bits 2,1,0 of 0xF1 =
// 0x05 (1,0,1), bit 7 of 0x70 (0), and bits 6–3 of 0x70 (1,1,1,0).
TEST(PinReport, HasTheUtilitysLayout)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Reset_State(*state);
    sio_model::Register(state->chip[0], 7, 0xF1) = 0x05;
    sio_model::Register(state->chip[0], 7, 0xEC) = 0x78;
    sio_model::Register(state->chip[0], 7, 0xED) = 0x70;
    sio_model::Board board{state.get(), {true, true}};
    EXPECT_EQ(Pin_Report(board), " Borad DIO Status :\n"
                                 "             OOOO-IIII \n"
                                 "      DIO    1234-1234 \n"
                                 "             ==== ==== \n"
                                 "     In/Out: OOOO IIII \n"
                                 "     Level : 1010 1110 \n");
    // With no controller at 0x2E every read gives 0xFF.
    board.present[0] = false;
    const std::string report = Pin_Report(board);
    EXPECT_EQ(report.substr(report.find("     In/Out")), "     In/Out: IIII IIII \n"
                                                         "     Level : 1111 1111 \n");
}

// Each non-zero register is written as a --set text, followed by the configuration-mode line and
// one line for each absent controller. After Reset_State, only the two registers set here are
// non-zero.
TEST(Dump, ListsNonZeroRegistersAndConfigurationMode)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Reset_State(*state);
    sio_model::Board board{state.get(), {true, false}};
    state->chip[0].global[0x20] = 0xB4;
    sio_model::Register(state->chip[0], 7, 0xED) = 0x80;
    state->chip[0].config_mode = 1;

    char buffer[256] = {};
    std::FILE* out = fmemopen(buffer, sizeof buffer, "w");
    ASSERT_NE(out, nullptr);
    vboard::Write_Dump(out, board);
    std::fclose(out);

    EXPECT_STREQ(buffer, "2e:g:20=b4\n2e:7:ed=80\n2e:config-mode=yes\n4e:absent\n");
}

// --- --show-wires with waves (the waves themselves: wave_test.cpp) ----------------

constexpr std::int64_t WAVE_MS = 1000000; // nanoseconds
// Five seconds in nanoseconds, the time at which the waves are applied.
constexpr std::int64_t WAVE_START = 5000 * WAVE_MS;

// The board's clock callback reads this, so the test moves time by assigning it.
std::int64_t report_now = 0;

// The wave syntax is PIN=HZ:PERIODS:DUTY. An empty period count runs until changed, and an omitted
// duty reads as 50 %, as the expected report shows.
TEST(WaveReport, SaysWhichWiresAreWavesAndTheirLevelNow)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Firmware_State(*state);
    sio_model::Board board{state.get(), {true, true}, nullptr, true, [] { return report_now; }};
    report_now = WAVE_START;
    const std::string plain = "     Wire  : 0000 0000 \n     Latch : 0000 0000 \n";
    EXPECT_EQ(Report(board, vboard::Write_Wire_Report), plain);

    std::vector<vboard::Pin_Setting> waves(3);
    std::string error;
    ASSERT_TRUE(vboard::Parse_Wave("12=2.5:3", waves[0], error)) << error;
    ASSERT_TRUE(vboard::Parse_Wave("01=0.125::20", waves[1], error)) << error;
    ASSERT_TRUE(vboard::Parse_Wave("14=10:1:75", waves[2], error)) << error;
    vboard::Apply_Stimulus(*state, {}, waves, WAVE_START);
    // At 0.5 s, pin 12 (period 0.4 s) is 0.1 s into its second period and inside its first 50 %,
    // so it is high. Pin 01 is high for the first 1.6 s of its 8 s period. Pin 14's single 0.1 s
    // period has already ended.
    report_now = WAVE_START + 500 * WAVE_MS; // 01: high; 12: high in its second period; 14: ended
    EXPECT_EQ(Report(board, vboard::Write_Wire_Report),
              "     Wire  : 1000 0100 \n"
              "     Latch : 0000 0000 \n"
              "     Wave 01 : 0.125 Hz, 20 % high, until changed\n"
              "     Wave 12 : 2.5 Hz, 50 % high, 3 periods, 2 begun\n"
              "     Wave 14 : 10 Hz, 75 % high, 1 period, ended\n");
    // Setting data registers 0xF1 and 0xED of device 7 to 0 ends all three waves, and the report
    // goes back to the plain form.
    vboard::Apply_Stimulus(*state, {{0, 7, 0xF1, 0x00}, {0, 7, 0xED, 0x00}}, {}, WAVE_START);
    EXPECT_EQ(Report(board, vboard::Write_Wire_Report), plain);
}

} // namespace
