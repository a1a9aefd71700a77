// Configuration-port protocol: the exact port sequences of every operation.
#include <gtest/gtest.h>

#include "console_capture.h"
#include "fake_platform.h"
#include "sio_config.h"
#include "sio_protocol.h"

using fake_hw::R;
using fake_hw::W;

namespace {

using cycles::GPIO_DEVICE;

// Fixture for tests that call the configuration operations directly. Each test starts from a reset
// fake platform, and the permission for both two-port pairs is already granted, so a test's access
// log holds only the operation under test.
class SioConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset comes before the grants so that the grants below are the state each test body
        // starts with.
        fake_hw::Reset();
        // Operations other than Init require the permission already held.
        ASSERT_EQ(Port_Permission(0x2E, 2, 1), 0);
        // The pair at 0x4E is needed only by the ReadChipId cases with chip 1.
        ASSERT_EQ(Port_Permission(0x4E, 2, 1), 0);
    }

    // Compares the whole recorded log in order, so one extra, missing or reordered access fails
    // the test. On a mismatch it prints the recorded sequence, and it also requires that the fake
    // platform counted no violation.
    static void Expect_Accesses(const std::vector<fake_hw::Access>& expected)
    {
        EXPECT_EQ(fake_hw::Accesses(), expected) << "got:\n"
                                                 << fake_hw::Describe(fake_hw::Accesses());
        EXPECT_EQ(fake_hw::Violations(), 0);
    }

    // Chip 0 is the controller at 0x2E and chip 1 the one at 0x4E, as mapped in ReadChipId. The
    // tests use this to prove each operation sends its exit key.
    static bool In_Config_Mode(int chip)
    {
        return fake_hw::Board().state->chip[chip].config_mode != 0;
    }
};

struct Read_Bit_Case {
    std::uint8_t reg_value;
    std::uint8_t bit;
    std::uint8_t expected;
};

class ReadConfigBit : public SioConfig, public ::testing::WithParamInterface<Read_Bit_Case> {};

// The read is one full cycle: two entry keys, device 7 selected through register 0x07, index 0xED,
// one data read and the exit key, with nothing written back. Example: 0x20 with bit 5 gives (0x20
// >> 5) & 1 = 1.
TEST_P(ReadConfigBit, IsOneCompleteCycleReturningTheBit)
{
    const Read_Bit_Case c = GetParam();
    fake_hw::Reg(0, GPIO_DEVICE, 0xED) = c.reg_value;

    EXPECT_EQ(Sio_Read_Bit(0x2E, GPIO_DEVICE, 0xED, c.bit), c.expected);

    Expect_Accesses({W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07), W(0x2F, 7), W(0x2E, 0xED),
                     R(0x2F, c.reg_value), W(0x2E, 0xAA)});
    EXPECT_FALSE(In_Config_Mode(0));
}

// The cases cover bits 0 and 7, all-ones and all-zero registers, and the top bit alone (0x7F gives
// 0, 0x80 gives 1).
INSTANTIATE_TEST_SUITE_P(Bits, ReadConfigBit,
                         ::testing::Values(Read_Bit_Case{0x20, 5, 1}, Read_Bit_Case{0x20, 4, 0},
                                           Read_Bit_Case{0xFF, 0, 1}, Read_Bit_Case{0xFF, 3, 1},
                                           Read_Bit_Case{0xFF, 7, 1}, Read_Bit_Case{0x00, 0, 0},
                                           Read_Bit_Case{0x00, 7, 0}, Read_Bit_Case{0x7F, 7, 0},
                                           Read_Bit_Case{0x80, 7, 1}));

// `written` is the register value after the read-modify-write, and also the value expected on the
// data port.
struct Write_Bit_Case {
    std::uint8_t before;
    std::uint8_t bit;
    std::uint8_t value;
    std::uint8_t written;
};

class WriteConfigBit : public SioConfig, public ::testing::WithParamInterface<Write_Bit_Case> {};

// The data write reuses the index that the read already loaded, so the expected log has no second
// W(0x2E, 0xEC). Example: 0xFF with bit 2 cleared gives 0xFF & ~0x04 = 0xFB.
TEST_P(WriteConfigBit, ReadsOnceAndWritesBackWithoutSecondIndexWrite)
{
    const Write_Bit_Case c = GetParam();
    fake_hw::Reg(0, GPIO_DEVICE, 0xEC) = c.before;

    Sio_Write_Bit(0x2E, GPIO_DEVICE, 0xEC, c.bit, c.value);

    Expect_Accesses({W(0x2E, 0x87), W(0x2E, 0x87), W(0x2E, 0x07), W(0x2F, 7), W(0x2E, 0xEC),
                     R(0x2F, c.before), W(0x2F, c.written), W(0x2E, 0xAA)});
    EXPECT_EQ(fake_hw::Reg(0, GPIO_DEVICE, 0xEC), c.written);
    EXPECT_FALSE(In_Config_Mode(0));
}

INSTANTIATE_TEST_SUITE_P(
    Bits, WriteConfigBit,
    ::testing::Values(Write_Bit_Case{0xFF, 2, 0, 0xFB}, Write_Bit_Case{0x00, 7, 1, 0x80},
                      // The write happens even when nothing changes.
                      Write_Bit_Case{0xA5, 0, 1, 0xA5}, Write_Bit_Case{0x5A, 3, 1, 0x5A},
                      Write_Bit_Case{0x00, 0, 1, 0x01}, Write_Bit_Case{0xFF, 7, 0, 0x7F}));

// With device 3 selected, bit 6 set on 0x0F gives 0x4F, and device 7's register at the same index
// stays 0. This shows the device argument reaches the select write.
TEST_F(SioConfig, WriteConfigBitSelectsTheDeviceItIsGiven)
{
    fake_hw::Reg(0, 3, 0xF0) = 0x0F;
    fake_hw::Reg(0, GPIO_DEVICE, 0xF0) = 0x00;

    Sio_Write_Bit(0x2E, 3, 0xF0, 6, 1);

    EXPECT_EQ(fake_hw::Reg(0, 3, 0xF0), 0x4F);
    EXPECT_EQ(fake_hw::Reg(0, GPIO_DEVICE, 0xF0), 0x00);
}

struct Enable_Case {
    std::uint8_t before;
    std::uint8_t written;
};

// Not derived from SioConfig, because Init must obtain the permission itself. TearDown releases it
// so that no permission carries over into the next case.
class InitGpioController : public ::testing::TestWithParam<Enable_Case> {
protected:
    void SetUp() override { fake_hw::Reset(); }
    void TearDown() override { Release_GPIO_Controller(); }
};

// The expected written value is before | 0x18, for example 0x01 becomes 0x19, 0x08 becomes 0x18
// and 0xFF stays 0xFF. Unlike Sio_Write_Bit, the index 0x30 is written again before the data
// write.
TEST_P(InitGpioController, ObtainsPortsThenSetsBothEnablesInOneWrite)
{
    const Enable_Case c = GetParam();
    fake_hw::Reg(0, GPIO_DEVICE, 0x30) = c.before;

    int status = -1;
    // A successful Init must print nothing on either stream.
    const Console console = Capture_Console([&] { status = Init_GPIO_Controller(); });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "");
    // Exactly one permission call is expected, for the two ports at 0x2E only.
    const std::vector<fake_hw::Permission_Call> permission{{0x2E, 2, 1, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), permission);
    const std::vector<fake_hw::Access> expected{
        W(0x2E, 0x87),     W(0x2E, 0x87), W(0x2E, 0x07),      W(0x2F, 7),   W(0x2E, 0x30),
        R(0x2F, c.before), W(0x2E, 0x30), W(0x2F, c.written), W(0x2E, 0xAA)};
    EXPECT_EQ(fake_hw::Accesses(), expected) << fake_hw::Describe(fake_hw::Accesses());
    EXPECT_EQ(fake_hw::Violations(), 0);
    EXPECT_EQ(fake_hw::Reg(0, GPIO_DEVICE, 0x30), c.written);
    // Serialised from after the permission until the end, enable cycle included.
    EXPECT_EQ(fake_hw::Lock_Taken(), (fake_hw::Lock_Point{1, 0}));
}

INSTANTIATE_TEST_SUITE_P(EnableRegister, InitGpioController,
                         ::testing::Values(Enable_Case{0x00, 0x18}, Enable_Case{0x01, 0x19},
                                           Enable_Case{0x18, 0x18}, Enable_Case{0xFF, 0xFF},
                                           Enable_Case{0x08, 0x18}));

// When the fake platform refuses 0x2E, Init returns 3 after one permission attempt, writes exactly
// one stderr line and touches no port. No lock is taken, so locking happens only after permission
// succeeds.
TEST(InitGpioControllerRefused, PrintsOneLineOnStandardErrorAndTouchesNoPort)
{
    fake_hw::Reset();
    fake_hw::Refuse_Port(0x2E);

    int status = -1;
    const Console console = Capture_Console([&] { status = Init_GPIO_Controller(); });

    EXPECT_EQ(status, 3);
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "Init_GPIO_Controller: The caller of ioperm() needs root privilege to "
                           "get the permission of IO ports.\n");
    EXPECT_TRUE(fake_hw::Accesses().empty());
    EXPECT_EQ(fake_hw::Permission_Calls().size(), 1U);
    EXPECT_FALSE(fake_hw::Lock_Taken().has_value());
}

// The second Reset clears the logs left by Init, so only Release's calls remain: one call for the
// two ports at 0x2E with the enable argument 0, and no port access.
TEST(ReleaseGpioController, DropsExactlyThePair)
{
    fake_hw::Reset();
    ASSERT_EQ(Init_GPIO_Controller(), 0);
    fake_hw::Reset();
    Release_GPIO_Controller();
    const std::vector<fake_hw::Permission_Call> expected{{0x2E, 2, 0, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), expected);
    EXPECT_TRUE(fake_hw::Accesses().empty());
}

struct Chip_Id_Case {
    std::uint16_t index_port;
    std::uint8_t high;
    std::uint8_t low;
    std::uint16_t expected;
};

class ReadChipId : public SioConfig, public ::testing::WithParamInterface<Chip_Id_Case> {};

// The ID is high << 8 | low from global registers 0x20 and 0x21, for example 0xB4 and 0x03 give
// 0xB403. No device-select write appears, and the data port is always the index port + 1.
TEST_P(ReadChipId, ReadsGlobalRegistersAtTheGivenPairOnly)
{
    const Chip_Id_Case c = GetParam();
    // Maps the index port to the fake chip number.
    const int chip = c.index_port == 0x2E ? 0 : 1;
    fake_hw::Reg(chip, 0, 0x20) = c.high;
    fake_hw::Reg(chip, 0, 0x21) = c.low;
    // The select register 0x07 must still read 0x0B afterwards, proving the ID read never writes
    // it.
    fake_hw::Reg(chip, 0, 0x07) = 0x0B; // a device selected earlier stays selected

    EXPECT_EQ(Sio_Read_Chip_Id(c.index_port), c.expected);

    const auto i = c.index_port;
    const auto d = static_cast<std::uint16_t>(c.index_port + 1);
    Expect_Accesses(
        {W(i, 0x87), W(i, 0x87), W(i, 0x20), R(d, c.high), W(i, 0x21), R(d, c.low), W(i, 0xAA)});
    EXPECT_EQ(fake_hw::Reg(chip, 0, 0x07), 0x0B);
    EXPECT_FALSE(In_Config_Mode(chip));
}

INSTANTIATE_TEST_SUITE_P(Pairs, ReadChipId,
                         ::testing::Values(Chip_Id_Case{0x2E, 0x12, 0x34, 0x1234},
                                           Chip_Id_Case{0x2E, 0xFF, 0xFF, 0xFFFF},
                                           Chip_Id_Case{0x4E, 0xB4, 0x03, 0xB403},
                                           Chip_Id_Case{0x4E, 0x00, 0x01, 0x0001}));

// Every data read from an absent controller gives 0xFF, so both bytes combine to 0xFFFF.
TEST_F(SioConfig, ReadChipIdOfAnAbsentControllerGivesFFFF)
{
    fake_hw::Board().present[1] = false;
    EXPECT_EQ(Sio_Read_Chip_Id(0x4E), 0xFFFF);
}

// Only index-port writes of 0xAA count as exits. The read of 0xAA from 0xEC arrives on the data
// port, and writing 0x87 back to 0xED also goes to the data port (bit 0 is already set), so
// neither may count as an exit or entry key.
TEST_F(SioConfig, EveryCycleEndsWithOneExitKeyWhateverItReads)
{
    // Registers full of 0xAA and 0x87 must not change how a cycle ends.
    fake_hw::Reg(0, GPIO_DEVICE, 0xEC) = 0xAA;
    fake_hw::Reg(0, GPIO_DEVICE, 0xED) = 0x87;
    Sio_Read_Bit(0x2E, GPIO_DEVICE, 0xEC, 1);
    Sio_Write_Bit(0x2E, GPIO_DEVICE, 0xED, 0, 1);
    Sio_Read_Chip_Id(0x2E);

    int exits = 0;
    for (const auto& a : fake_hw::Accesses()) {
        if (a.kind == 'w' && a.port == 0x2E && a.value == 0xAA) {
            ++exits;
        }
    }
    EXPECT_EQ(exits, 3);
    EXPECT_EQ(fake_hw::Accesses().back(), W(0x2E, 0xAA));
    EXPECT_FALSE(In_Config_Mode(0));
}

} // namespace
