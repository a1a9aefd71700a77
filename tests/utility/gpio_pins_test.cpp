// Pin map, one-pin get and set, and the all-pins report, against the
// controller model.
#include <climits>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "cycles.h"
#include "fake_platform.h"
#include "gpio_pins.h"
#include "sio_config.h"

using fake_hw::R;
using fake_hw::W;

namespace {

using cycles::GPIO_DEVICE;

// Each test starts with the utility's controller handle open and a record of accesses that holds
// only the test's own cycles.
class GpioPins : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The utility's handle, open; then a fresh record of the accesses.
        fake_hw::Reset();
        ASSERT_EQ(Init_GPIO_Controller(), 0);
        // The second Reset drops the accesses Init made. Permission for 0x2E and 0x2F is then
        // asked for again so the test's cycles start from a grant.
        fake_hw::Reset();
        ASSERT_EQ(Port_Permission(0x2E, 2, 1), 0);
    }

    void TearDown() override { Release_GPIO_Controller(); }

    // A direct reference into controller 0's GPIO device register in the model; setting it makes
    // no port access.
    static std::uint8_t& Reg(std::uint8_t reg) { return fake_hw::Reg(0, GPIO_DEVICE, reg); }
};

using cycles::PIN_MAP;
using cycles::Pin_Place;

class PinMap : public GpioPins, public ::testing::WithParamInterface<Pin_Place> {};

TEST_P(PinMap, GetReadsOnlyThePinsBitOfItsRegisters)
{
    // For pin 12, bit 5, the mask is 0x20. The pin's direction register becomes 0x20 and the other
    // three registers become 0xDF.
    const Pin_Place p = GetParam();
    const auto mask = static_cast<std::uint8_t>(1U << p.bit);
    const std::uint8_t registers[] = {0xEC, 0xED, 0xF0, 0xF1};

    // Direction bit set, level bit clear, every other bit the opposite.
    for (std::uint8_t r : registers) {
        Reg(r) = static_cast<std::uint8_t>(~mask);
    }
    Reg(p.io_reg) = mask;
    int dir = -1;
    int level = -1;
    // Only the pin's own bits decide the result: direction 1 and level 0, even though every other
    // bit reads the opposite.
    EXPECT_EQ(Get_GPIO_Status(p.pin, &dir, &level), 0);
    EXPECT_EQ(dir, 1);
    EXPECT_EQ(level, 0);

    // And the other way round.
    for (std::uint8_t r : registers) {
        Reg(r) = mask;
    }
    Reg(p.io_reg) = static_cast<std::uint8_t>(~mask);
    EXPECT_EQ(Get_GPIO_Status(p.pin, &dir, &level), 0);
    EXPECT_EQ(dir, 0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(fake_hw::Violations(), 0);
}

TEST_P(PinMap, SetChangesOnlyThePinsBitAndWritesBothCycles)
{
    const Pin_Place p = GetParam();
    const auto mask = static_cast<std::uint8_t>(1U << p.bit);
    Reg(0xEC) = 0x5A;
    Reg(0xED) = 0xA5;
    Reg(0xF0) = 0x3C;
    Reg(0xF1) = 0xC3;
    const std::uint8_t io_before = Reg(p.io_reg);
    const std::uint8_t data_before = Reg(p.data_reg);
    // The direction and data registers of the other group, which a set must leave alone.
    const std::uint8_t other_io = p.io_reg == 0xEC ? 0xF0 : 0xEC;
    const std::uint8_t other_data = p.data_reg == 0xED ? 0xF1 : 0xED;
    const std::uint8_t other_io_before = Reg(other_io);
    const std::uint8_t other_data_before = Reg(other_data);

    // Direction 0 with level 1 clears the pin's direction bit and sets its data bit.
    EXPECT_EQ(Set_GPIO_Status(p.pin, 0, 1), 0);

    EXPECT_EQ(Reg(p.io_reg), io_before & ~mask);
    EXPECT_EQ(Reg(p.data_reg), data_before | mask);
    EXPECT_EQ(Reg(other_io), other_io_before);
    EXPECT_EQ(Reg(other_data), other_data_before);

    EXPECT_EQ(Set_GPIO_Status(p.pin, 1, 0), 0);
    EXPECT_EQ(Reg(p.io_reg), io_before | mask);
    EXPECT_EQ(Reg(p.data_reg), data_before & ~mask);

    // Two read-modify-write cycles per set: 16 accesses, direction first.
    ASSERT_EQ(fake_hw::Accesses().size(), 32U);
    EXPECT_EQ(fake_hw::Accesses()[4], W(0x2E, p.io_reg));
    EXPECT_EQ(fake_hw::Accesses()[12], W(0x2E, p.data_reg));
    EXPECT_EQ(fake_hw::Violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(EightPins, PinMap, ::testing::ValuesIn(PIN_MAP),
                         [](const auto& p) { return "Pin" + std::to_string(p.param.pin); });

class InvalidPin : public GpioPins, public ::testing::WithParamInterface<int> {};

// Both calls print the message with no newline, so the captured output is the message twice. The
// outputs stay unchanged and there is no port access.
TEST_P(InvalidPin, PrintsMessageWithoutLineBreakAndTouchesNothing)
{
    int dir = 42;
    int level = 43;
    int get_status = -1;
    int set_status = -1;
    const Console console = Capture_Console([&] {
        get_status = Get_GPIO_Status(GetParam(), &dir, &level);
        set_status = Set_GPIO_Status(GetParam(), 0, 1);
    });

    EXPECT_EQ(get_status, 1);
    EXPECT_EQ(set_status, 1);
    EXPECT_EQ(console.out, "Invalid GPIO pin!Invalid GPIO pin!");
    EXPECT_EQ(console.err, "");
    EXPECT_EQ(dir, 42);
    EXPECT_EQ(level, 43);
    EXPECT_TRUE(fake_hw::Accesses().empty());
}

// Includes pins between the groups (10), just past them (5, 15), 0x10000 + 12 whose low 16 bits
// are 12, and both int limits.
INSTANTIATE_TEST_SUITE_P(Numbers, InvalidPin,
                         ::testing::Values(0, 5, 10, 15, -1, -11, 100, 0x10000 + 12, INT_MIN,
                                           INT_MAX));

TEST_F(GpioPins, GetOfPin12MakesTwoReadCycles)
{
    Reg(0xEC) = 0x20;
    Reg(0xED) = 0xFF;
    int dir = 0;
    int level = 0;

    EXPECT_EQ(Get_GPIO_Status(12, &dir, &level), 0);

    EXPECT_EQ(dir, 1);
    EXPECT_EQ(level, 1);
    const std::vector<fake_hw::Access> expected{
        W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07), W(0x2F, 7),    W(0x2E, 0xEC),
        R(0x2F, 0x20), W(0x2E, 0xAA), W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07),
        W(0x2F, 7),    W(0x2E, 0xED), R(0x2F, 0xFF), W(0x2E, 0xAA)};
    // Each read cycle is 0x87 written twice, device 7 selected through 0x07, the register index,
    // the read at 0x2F, and 0xAA to leave.
    EXPECT_EQ(fake_hw::Accesses(), expected) << fake_hw::Describe(fake_hw::Accesses());
}

TEST_F(GpioPins, SetOfPin4AsHighOutputKeepsTheInputBits)
{
    Reg(0xEC) = 0xF8; // pin 04 an input, inputs 11..14 inputs
    Reg(0xED) = 0x28; // pin 04 low, inputs 12 and 14 high

    // 0xF8 becomes 0x78 (04 an output) and 0x28 becomes 0xA8 (04 high), while the other group
    // stays at 0.
    EXPECT_EQ(Set_GPIO_Status(4, 0, 1), 0);

    const std::vector<fake_hw::Access> expected{
        W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07), W(0x2F, 7),    W(0x2E, 0xEC), R(0x2F, 0xF8),
        W(0x2F, 0x78), W(0x2E, 0xAA), W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07), W(0x2F, 7),
        W(0x2E, 0xED), R(0x2F, 0x28), W(0x2F, 0xA8), W(0x2E, 0xAA)};
    EXPECT_EQ(fake_hw::Accesses(), expected) << fake_hw::Describe(fake_hw::Accesses());
    EXPECT_EQ(Reg(0xF0), 0);
    EXPECT_EQ(Reg(0xF1), 0);
}

TEST_F(GpioPins, SetWritesBothCyclesWhenTheBitsAlreadyHold)
{
    Reg(0xF0) = 0x00;
    Reg(0xF1) = 0x04;
    // Pin 01 is already a high output (bit 2 clear in 0xF0, set in 0xF1), yet both registers are
    // still written with their unchanged values.
    EXPECT_EQ(Set_GPIO_Status(1, 0, 1), 0);
    std::vector<fake_hw::Access> data_writes;
    for (const auto& a : fake_hw::Accesses()) {
        // Keeps writes to the data port but drops the device-select writes of GPIO_DEVICE.
        if (a.kind == 'w' && a.port == 0x2F && a.value != GPIO_DEVICE) {
            data_writes.push_back(a);
        }
    }
    const std::vector<fake_hw::Access> expected{W(0x2F, 0x00), W(0x2F, 0x04)};
    EXPECT_EQ(data_writes, expected);
}

// The header the utility prints ahead of the two data lines, spelling as printed.
const char* const FIXED_REPORT_LINES = " Borad DIO Status :\n"
                                       "             OOOO-IIII \n"
                                       "      DIO    1234-1234 \n"
                                       "             ==== ==== \n";

// Runs the report with the console captured; the report must succeed and write nothing to standard
// error.
std::string Report()
{
    int status = -1;
    const Console console = Capture_Console([&] { status = Show_All_Status(); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(console.err, "");
    return console.out;
}

TEST_F(GpioPins, ReportShowsTheBitsAsRead)
{
    // Directions O O O O I I I I, levels 1 0 1 0 1 1 1 0.
    Reg(0xF0) = 0x00;
    Reg(0xF1) = 0x05; // pin 01 (bit 2) high, 02 low, 03 (bit 0) high
    Reg(0xEC) = 0x78; // inputs are inputs, pin 04 (bit 7) an output
    Reg(0xED) = 0x70; // 04 low, 11 12 13 high, 14 low

    EXPECT_EQ(Report(), std::string(FIXED_REPORT_LINES) + "     In/Out: OOOO IIII \n"
                                                          "     Level : 1010 1110 \n");
}

TEST_F(GpioPins, ReportShowsDirectionsAgainstTheNominalRoles)
{
    // 0xF0 = 0x07 sets the direction bits of 01..03, and 0xEC = 0x80 sets only 04's, so 11..14
    // read as outputs.
    Reg(0xF0) = 0x07; // outputs 01..03 read as inputs
    Reg(0xEC) = 0x80; // 04 reads as input, the four inputs as outputs
    Reg(0xED) = 0x08; // only pin 14 high

    EXPECT_EQ(Report(), std::string(FIXED_REPORT_LINES) + "     In/Out: IIII OOOO \n"
                                                          "     Level : 0000 0001 \n");
}

TEST_F(GpioPins, ReportMakesSixteenReadCyclesInPinOrderAndChangesNothing)
{
    Reg(0xEC) = 0x5A;
    Reg(0xED) = 0xC3;
    Reg(0xF0) = 0x06;
    Reg(0xF1) = 0x01;
    // The device registers; selecting device 7 is the only global change.
    const sio_model::Chip_State& chip = fake_hw::Board().state->chip[0];
    auto before = std::make_unique<sio_model::Chip_State>(chip);

    const std::string first = Report();
    const std::string second = Report();

    // Reading changes nothing, so the same registers give the same report twice.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::memcmp(before->device, chip.device, sizeof chip.device), 0);
    // Each cycle is 7 accesses; the register index is the 5th of each.
    const auto& accesses = fake_hw::Accesses();
    // Two reports × 16 read cycles × 7 accesses.
    ASSERT_EQ(accesses.size(), 2U * 16U * 7U);
    // Only the first report's cycles are checked: for each pin in map order, its direction
    // register comes before its data register.
    for (int i = 0; i < 16; ++i) {
        const Pin_Place& p = PIN_MAP[i / 2];
        const std::uint8_t reg = i % 2 == 0 ? p.io_reg : p.data_reg;
        EXPECT_EQ(accesses[static_cast<std::size_t>(i) * 7 + 4], W(0x2E, reg)) << "cycle " << i;
    }
}

} // namespace
