// vboard's signal generator: the level of a wave at given instants, two
// boards reading one state at their own clocks, what --wave takes and
// refuses, what --pin and --set do to a wave, the wire report, and a state
// file of the version before the waves.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board_store.h"
#include "options.h"
#include "reports.h"
#include "sio_model.h"
#include "stimulus.h"
#include "test_files.h"

namespace {

constexpr std::int64_t MS = 1000000; // nanoseconds
constexpr std::int64_t S = 1000 * MS;
constexpr std::int64_t START = 5 * S;

struct Level_Case {
    const char* name;
    sio_model::Wave wave;
    std::int64_t after_start; // ns
    bool high;
};

// Fields go in the order millihertz, start instant, period count, duty percent, then a
// value-initialised last member, so every case starts at START; a count of 0 keeps the wave going,
// as the a_day_later case shows.
sio_model::Wave Make_Wave(std::uint64_t millihertz, std::uint32_t count, std::uint8_t duty)
{
    return {millihertz, START, count, duty, {}};
}

class WaveLevel : public ::testing::TestWithParam<Level_Case> {};

// Each case gives its instant relative to START, so the same table holds whatever START is set to.
TEST_P(WaveLevel, FollowsPhaseDutyAndCount)
{
    const Level_Case& c = GetParam();
    EXPECT_EQ(sio_model::Wire_Level_At(c.wave, START + c.after_start), c.high);
}

// At 1000 mHz a period is 1000 ms and duty 50 keeps it high for the first 500 ms, so 499 ms and 1
// ns short of 500 ms are high, 500 ms is low and 1000 ms is high again. Duty 25 ends the high at
// 250 ms. The slowest wave, 100 mHz, has a 10 s period with 5 s high. The fastest, 10000000 mHz,
// has a 100000 ns period with 50000 ns high. The thirty-year instant is about 9.5e17 ns.
INSTANTIATE_TEST_SUITE_P(
    Instants, WaveLevel,
    ::testing::Values(
        // 1 Hz, half high: high from the start, low from the middle of each period
        Level_Case{"before_start", Make_Wave(1000, 0, 50), -1, false},
        Level_Case{"at_start", Make_Wave(1000, 0, 50), 0, true},
        Level_Case{"end_of_high", Make_Wave(1000, 0, 50), 500 * MS - 1, true},
        Level_Case{"start_of_low", Make_Wave(1000, 0, 50), 500 * MS, false},
        Level_Case{"end_of_period", Make_Wave(1000, 0, 50), S - 1, false},
        Level_Case{"second_period", Make_Wave(1000, 0, 50), S, true},
        Level_Case{"a_day_later", Make_Wave(1000, 0, 50), 86400 * S + 499 * MS, true},
        // a quarter high
        Level_Case{"duty_25_high", Make_Wave(1000, 0, 25), 250 * MS - 1, true},
        Level_Case{"duty_25_low", Make_Wave(1000, 0, 25), 250 * MS, false},
        Level_Case{"duty_1_low", Make_Wave(1000, 0, 1), 10 * MS, false},
        Level_Case{"duty_99_high", Make_Wave(1000, 0, 99), 990 * MS - 1, true},
        // three periods, then low for good
        Level_Case{"count_third_high", Make_Wave(1000, 3, 50), 2 * S, true},
        Level_Case{"count_third_low", Make_Wave(1000, 3, 50), 2 * S + 600 * MS, false},
        Level_Case{"count_ended", Make_Wave(1000, 3, 50), 3 * S, false},
        Level_Case{"count_ended_later", Make_Wave(1000, 3, 50), 3 * S + 100 * MS, false},
        Level_Case{"count_one", Make_Wave(1000, 1, 50), 1 * S + 100 * MS, false},
        // 2.5 Hz: 400 ms periods that never drift
        Level_Case{"fraction_hz", Make_Wave(2500, 0, 50), 400 * MS, true},
        Level_Case{"fraction_hz_low", Make_Wave(2500, 0, 50), 200 * MS, false},
        Level_Case{"fraction_hz_million", Make_Wave(2500, 0, 50), 400000 * S, true},
        Level_Case{"fraction_hz_million_low", Make_Wave(2500, 0, 50), 400000 * S - 1, false},
        // the slowest and the fastest
        Level_Case{"slowest_high", Make_Wave(100, 0, 50), 5 * S - 1, true},
        Level_Case{"slowest_low", Make_Wave(100, 0, 50), 5 * S, false},
        Level_Case{"fastest_high", Make_Wave(10000000, 0, 50), 1000 * S + 49999, true},
        Level_Case{"fastest_low", Make_Wave(10000000, 0, 50), 1000 * S + 50000, false},
        Level_Case{"fastest_in_30_years", Make_Wave(10000000, 0, 50),
                   30LL * 365 * 86400 * S + 100000, true}),
    [](const auto& p) { return std::string(p.param.name); });

// With a count of 3, the value after the third period ends is 4, one past the count, which marks
// the wave as ended. An instant before the start gives 0.
TEST(WavePeriods, CountsThePeriodsBegun)
{
    // Period boundaries fall at START, START+S and START+2S. Just after START the first period has
    // begun, and at START+S the second has.
    const sio_model::Wave wave = Make_Wave(1000, 3, 50);
    EXPECT_EQ(sio_model::Wave_Periods_At(wave, START - 1), 0U);
    EXPECT_EQ(sio_model::Wave_Periods_At(wave, START + 1), 1U);
    EXPECT_EQ(sio_model::Wave_Periods_At(wave, START + S), 2U);
    EXPECT_EQ(sio_model::Wave_Periods_At(wave, START + 3 * S), 4U); // past the count: ended
}

// --- two boards on one state ------------------------------------------------------

std::int64_t first_now = 0;
// The Board clocks are captureless lambdas, so they read these globals. The loop below sets both
// before each read.
std::int64_t second_now = 0;

// Pin 11's level through the configuration ports, as ZR4_DIDO reads it:
// enter, select the GPIO device, read group 3's data register, leave.
bool Pin_11_Read(sio_model::Board& board)
{
    // Port 0x2E is written with a register number and 0x2F carries that register's value. Writing
    // 0x87 twice is the entry step this model expects before any select.
    sio_model::Write_Port(board, 0x2E, 0x87);
    sio_model::Write_Port(board, 0x2E, 0x87);
    sio_model::Write_Port(board, 0x2E, 0x07);
    sio_model::Write_Port(board, 0x2F, 0x07);
    sio_model::Write_Port(board, 0x2E, 0xED);
    const std::uint8_t data = sio_model::Read_Port(board, 0x2F);
    sio_model::Write_Port(board, 0x2E, 0xAA);
    return (data >> 6 & 1U) != 0; // pin 11 is bit 6 of group 3
}

TEST(WaveOnOneState, TwoBoardsReadTheLevelOfTheirInstant)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Firmware_State(*state);
    vboard::Pin_Setting wave{};
    std::string error;
    ASSERT_TRUE(vboard::Parse_Wave("11=10:5:30", wave, error)) << error; // 100 ms, 30 ms high
    vboard::Apply_Stimulus(*state, {}, {wave}, START);
    // Both boards point at one Board_State and differ only in the clock they are given, so any
    // difference in what they read comes from the instant alone.
    sio_model::Board first{state.get(), {true, true}, nullptr, true, [] { return first_now; }};
    sio_model::Board second{state.get(), {true, true}, nullptr, true, [] { return second_now; }};
    const struct {
        std::int64_t first;
        std::int64_t second;
        bool first_high;
        bool second_high;
    } instants[] = {
        {START, START + 30 * MS, true, false},
        {START + 129 * MS, START + 130 * MS, true, false},
        {START + 450 * MS, START + 429 * MS, false, true},
        {START + 500 * MS, START + 400 * MS, false, true}, // five periods done; the fifth begun
        {START + 2 * S, START + 2 * S, false, false},
    };
    for (const auto& at : instants) {
        first_now = at.first;
        second_now = at.second;
        // On failure the message gives the instant in milliseconds after START.
        EXPECT_EQ(Pin_11_Read(first), at.first_high) << (at.first - START) / MS;
        EXPECT_EQ(Pin_11_Read(second), at.second_high) << (at.second - START) / MS;
    }
}

// --- --wave -----------------------------------------------------------------------

struct Wave_Syntax_Case {
    const char* text;
    bool valid;
    // The position the parser gives a pin number, going by the valid cases: pin 1 is 0, 04 is 3,
    // 11 is 4, 12 is 5 and 14 is 7.
    int index;
    // The frequency in hertz times 1000, so "2.5" becomes 2500 and "0.1" becomes 100.
    std::uint64_t millihertz;
    std::uint32_t count;
    unsigned duty;
    const char* complaint; // part of the message when not valid
};

class WaveSyntax : public ::testing::TestWithParam<Wave_Syntax_Case> {};

TEST_P(WaveSyntax, ParsesOrSaysWhy)
{
    const Wave_Syntax_Case& c = GetParam();
    vboard::Pin_Setting p{};
    std::string error;
    // If validity does not match, the fields or message cannot be compared, so the test stops
    // here.
    ASSERT_EQ(vboard::Parse_Wave(c.text, p, error), c.valid) << error;
    if (c.valid) {
        EXPECT_EQ(p.index, c.index);
        // A wave leaves the pin's direction alone, as the stimulus test below also checks through
        // register 0xEC.
        EXPECT_EQ(p.direction, vboard::Pin_Direction::keep);
        EXPECT_EQ(p.wave_millihertz, c.millihertz);
        EXPECT_EQ(p.wave_count, c.count);
        EXPECT_EQ(p.wave_duty_percent, c.duty);
    } else {
        // rfind at position 0 returns 0 only when the message starts with "--wave TEXT: ", so this
        // checks the prefix.
        EXPECT_EQ(error.rfind(std::string("--wave ") + c.text + ": ", 0), 0U) << error;
        EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

// An empty count field, as in "14=10000::99", falls back to 0, and an omitted duty to 50. A count
// of 4294967295, the largest uint32, is accepted, and 4294967296 is refused. ".5", "5." and "1e3"
// get the range message, while "1.0001" gets the decimals message.
INSTANTIATE_TEST_SUITE_P(
    Texts, WaveSyntax,
    ::testing::Values(Wave_Syntax_Case{"11=10", true, 4, 10000, 0, 50, ""},
                      Wave_Syntax_Case{"1=2.5:100", true, 0, 2500, 100, 50, ""},
                      Wave_Syntax_Case{"04=0.1:1:1", true, 3, 100, 1, 1, ""},
                      Wave_Syntax_Case{"14=10000::99", true, 7, 10000000, 0, 99, ""},
                      Wave_Syntax_Case{"12=1.125:4294967295:25", true, 5, 1125, 4294967295U, 25,
                                       ""},
                      Wave_Syntax_Case{"11=0", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=0.09", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=-5", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=10000.001", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=20000", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=1.0001", false, 0, 0, 0, 0, "up to 3 decimals"},
                      Wave_Syntax_Case{"11=1e3", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=.5", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=5.", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=", false, 0, 0, 0, 0, "0.1 to 10000 Hz"},
                      Wave_Syntax_Case{"11=5:0", false, 0, 0, 0, 0, "count must be 1 to"},
                      Wave_Syntax_Case{"11=5:4294967296", false, 0, 0, 0, 0, "count"},
                      Wave_Syntax_Case{"11=5:-1", false, 0, 0, 0, 0, "count"},
                      Wave_Syntax_Case{"11=5:1:0", false, 0, 0, 0, 0, "duty must be 1 to 99"},
                      Wave_Syntax_Case{"11=5:1:100", false, 0, 0, 0, 0, "duty"},
                      Wave_Syntax_Case{"11=5:1:", false, 0, 0, 0, 0, "duty"},
                      Wave_Syntax_Case{"11=5:1:50:1", false, 0, 0, 0, 0, "PIN=HZ"},
                      Wave_Syntax_Case{"15=5", false, 0, 0, 0, 0, "pin must be"},
                      Wave_Syntax_Case{"11", false, 0, 0, 0, 0, "PIN=HZ"}),
    [](const auto& p) {
        std::string name = p.param.text;
        for (char& ch : name) {
            ch = std::isalnum(static_cast<unsigned char>(ch)) != 0 ? ch : '_';
        }
        // Replacing symbols with '_' can make two texts share a name, for example "11=-5" and
        // "11=.5" both become "11__5". The index suffix keeps the test names distinct.
        return name + "_" + std::to_string(p.index);
    });

// --- --pin and --set end a wave ---------------------------------------------------------

TEST(WaveStimulus, KeepsDirectionAndLatchAndEndsWithPinOrSet)
{
    auto state = std::make_unique<sio_model::Board_State>();
    sio_model::Firmware_State(*state);
    sio_model::Chip_State& chip = state->chip[0];
    sio_model::Register(chip, 7, 0xED) = 0x40; // pin 11's latch high
    vboard::Pin_Setting wave{};
    std::string error;
    ASSERT_TRUE(vboard::Parse_Wave("11=1", wave, error)) << error;
    vboard::Pin_Setting pin{};
    ASSERT_TRUE(vboard::Parse_Pin("11=1", pin, error)) << error;
    // A reference into the shared state, so each later check sees what Apply_Stimulus has just
    // written.
    const sio_model::Wave& on_11 = state->wave[0][0][6]; // group 3, bit 6

    vboard::Apply_Stimulus(*state, {}, {wave}, START);
    EXPECT_EQ(on_11.millihertz, 1000U);
    EXPECT_EQ(on_11.start_ns, START);
    // 0x78 is what Firmware_State leaves in the direction register; the wave must not change it.
    EXPECT_EQ(sio_model::Register(chip, 7, 0xEC), 0x78); // the directions as they were
    EXPECT_EQ(sio_model::Register(chip, 7, 0xED), 0x40); // and the latch
    // At 600 ms into a 1 Hz, half-high period the wave is low, so bit 6 is clear even though the
    // latch holds 0x40. At 100 ms it is high and the byte reads 0x40.
    EXPECT_EQ(sio_model::Wires_At(*state, 0, 0, START + 600 * MS), 0x00);
    EXPECT_EQ(sio_model::Wires_At(*state, 0, 0, START + 100 * MS), 0x40);

    vboard::Apply_Stimulus(*state, {}, {pin}, START); // --pin 11=1 ends it
    EXPECT_EQ(on_11.millihertz, 0U);
    // Once the wave has ended, the 600 ms instant that was low now reads pin 11 high, as --pin
    // 11=1 sets.
    EXPECT_EQ(sio_model::Wires_At(*state, 0, 0, START + 600 * MS), 0x40);

    vboard::Apply_Stimulus(*state, {}, {wave, pin}, START); // the last word counts
    EXPECT_EQ(on_11.millihertz, 0U);
    // Settings take effect in order, so a wave after a pin starts again at 1000 mHz.
    vboard::Apply_Stimulus(*state, {}, {pin, wave}, START);
    EXPECT_EQ(on_11.millihertz, 1000U);

    // A --set of the data register sets the wires, and they read back as set.
    vboard::Apply_Stimulus(*state, {{0, 7, 0xED, 0x08}}, {}, START);
    EXPECT_EQ(on_11.millihertz, 0U);
    EXPECT_EQ(sio_model::Wires_At(*state, 0, 0, START + 100 * MS), 0x08);
}

// --- the state file -------------------------------------------------------------------------

TEST(WaveStateFile, AFileOfTheVersionBeforeWavesIsKeptAndGrows)
{
    Temp_Folder folder;
    const std::string path = folder.Path() + "/board.state";
    auto old = std::make_unique<sio_model::Board_State>();
    sio_model::Firmware_State(*old);
    // Stamping the version 2 magic and size makes the buffer look like a file from before the
    // waves.
    std::memcpy(old->magic, sio_model::STATE_MAGIC_V2, sizeof old->magic);
    old->size = sio_model::STATE_V2_SIZE;
    // A value unlike the firmware default, so its survival through the open shows the old
    // registers were kept.
    sio_model::Register(old->chip[0], 7, 0xED) = 0x5A;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Only the first STATE_V2_SIZE bytes of the struct go to disk, so the file has exactly the old
    // length.
    ASSERT_EQ(write(fd, old.get(), sio_model::STATE_V2_SIZE),
              static_cast<ssize_t>(sio_model::STATE_V2_SIZE));
    close(fd);

    vboard::Board_Store store;
    std::string error;
    ASSERT_TRUE(vboard::Open_Board_Store(store, path.c_str(), false, error)) << error;
    EXPECT_EQ(sio_model::Register(store.state->chip[0], 7, 0xED), 0x5A);
    // The register the old file left at its firmware value stays at 0x78.
    EXPECT_EQ(sio_model::Register(store.state->chip[0], 7, 0xEC), 0x78);
    // The wave fields the old file lacked come up as zero, meaning no wave runs.
    EXPECT_EQ(store.state->wave[0][0][6].millihertz, 0U);
    EXPECT_TRUE(sio_model::Valid_State(*store.state));
    // Opening rewrote the file to the full size of the current state.
    EXPECT_EQ(Read_File(path).size(), sizeof(sio_model::Board_State));
}

TEST(WaveStateFile, AFileOfTheOldSizeButNotOfTheOldVersionIsRefused)
{
    Temp_Folder folder;
    const std::string path = folder.Path() + "/board.state";
    // Same length as a version 2 file but with no valid magic, so size alone must not make it
    // accepted.
    const std::string junk(sio_model::STATE_V2_SIZE, 'x');
    // The 'e' mode flag is the glibc extension for opening with O_CLOEXEC.
    std::FILE* f = std::fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
    vboard::Board_Store store;
    std::string error;
    EXPECT_FALSE(vboard::Open_Board_Store(store, path.c_str(), false, error));
    EXPECT_EQ(error, path + " is not a vboard state file");
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(Read_File(path), junk);
}

} // namespace
