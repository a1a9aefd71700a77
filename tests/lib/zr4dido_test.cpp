// libzr4dido's calls in process, against the platform double: the exact
// port accesses of every call, its refusals (no access at all), the lock
// around exactly its own sessions, and the pin map.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <vector>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "cycles.h"
#include "fake_platform.h"
#include "handle.h"
#include "pin_table.h"
#include "signal_probe.h"
#include "test_files.h"
#include "zr4dido.h"

using cycles::Accesses;
using cycles::R;
using cycles::W;

namespace {

using cycles::GPIO_DEVICE;
// The four registers behind the eight pins: 0xEC and 0xED for group 3, and 0xF0 and 0xF1 for group
// 4. The pin-map test checks that group 3 is exactly the pins whose io_reg is 0xEC. In each pair
// the first register holds the directions and the second the data.
constexpr std::uint8_t GPIO_REGISTERS[] = {0xEC, 0xED, 0xF0, 0xF1};

// Returns a reference into the double's register file for chip 0 at the GPIO device, so a test can
// both preset a register and read it back. The chip-id tests reach other chips and devices through
// fake_hw::Reg directly.
std::uint8_t& Reg(std::uint8_t reg)
{
    return fake_hw::Reg(0, GPIO_DEVICE, reg);
}

// True while either of the double's two chips is still in config mode. TearDown requires false
// after every test, so no call may leave a chip there.
bool In_Config_Mode()
{
    return fake_hw::Board().state->chip[0].config_mode != 0 ||
           fake_hw::Board().state->chip[1].config_mode != 0;
}

// The accesses made since the first `from`.
Accesses Since(std::size_t from)
{
    const auto& all = fake_hw::Accesses();
    // Copies the tail of the double's log from index `from` on. `from` must not exceed the log's
    // size, which holds for `opened` because the log only grows.
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
}

// Compares the log's tail with the expected accesses. On a mismatch it prints the actual accesses
// through cycles::Describe, so the failure shows every read and write rather than two unequal
// vectors.
#define EXPECT_ACCESSES(from, ...)                                                                 \
    EXPECT_EQ(Since(from), __VA_ARGS__) << "got:\n" << cycles::Describe(Since(from))

// A handle opened on a fresh board; the open's own accesses are left out of
// what the tests look at through `opened`.
class Library : public ::testing::Test {
protected:
    // Reset comes first, so each test starts with a fresh register file, an empty log and no
    // refused ports. `opened` is taken after the open, so the enable cycle is left out of every
    // later EXPECT_ACCESSES.
    void SetUp() override
    {
        fake_hw::Reset();
        h = zr4dido_open();
        ASSERT_NE(h, nullptr);
        opened = fake_hw::Accesses().size();
    }
    // Close runs even after a failed expectation. Then the double must count no violations, and
    // both chips must be out of config mode.
    void TearDown() override
    {
        zr4dido_close(h);
        EXPECT_EQ(fake_hw::Violations(), 0);
        EXPECT_FALSE(In_Config_Mode());
    }

    zr4dido* h = nullptr;
    std::size_t opened = 0;
};

// --- open and close -----------------------------------------------------------

TEST(LibraryOpen, EnablesTheGroupsUnderTheLockAndCloseDropsThePermission)
{
    fake_hw::Reset();
    // The value preset at 0x30 is also the first argument of the Enable_Cycle expected below.
    Reg(0x30) = 0x01;

    zr4dido* h = zr4dido_open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fake_hw::Accesses(), cycles::Enable_Cycle(0x01, 0x19));
    EXPECT_EQ(fake_hw::Lock_Paths(), std::vector<std::string>{ZR4DIDO_LOCK_PATH});
    zr4dido_close(h);

    // Both entries cover two ports starting at 0x2E. The open's entry has third field 1 and the
    // close's has 0, and no call in between asks again.
    const std::vector<fake_hw::Permission_Call> calls{{0x2E, 2, 1, 0}, {0x2E, 2, 0, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), calls);
    // The lock is held for the enable cycle alone, after the permission.
    const std::vector<fake_hw::Lock_Event> lock{{LOCK_EX, {1, 0}}, {LOCK_UN, {1, 9}}};
    // The second number in each event tracks the access count: 0 at the lock and 9 at the unlock.
    // So the enable cycle is nine accesses, and all of them fall inside the lock.
    EXPECT_EQ(fake_hw::Lock_Events(), lock);
    EXPECT_EQ(fake_hw::Violations(), 0);
}

TEST(LibraryOpen, RefusedPermissionGivesNullAndEpermWithoutTouchingAnything)
{
    fake_hw::Reset();
    // Refusing only 0x2F fails the whole open, because one permission call covers both ports.
    fake_hw::Refuse_Port(0x2F);
    errno = 0;

    EXPECT_EQ(zr4dido_open(), nullptr);

    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(fake_hw::Accesses().empty());
    // The lock file is opened only after the permission is granted. A refused open therefore
    // creates no lock file and takes no lock.
    EXPECT_TRUE(fake_hw::Lock_Paths().empty()) << "lock file opened without permission";
    EXPECT_TRUE(fake_hw::Lock_Events().empty());
    EXPECT_EQ(fake_hw::Permission_Calls().size(), 1U);
}

TEST(LibraryOpen, UnknownFlagsAreRefusedBeforeAnything)
{
    fake_hw::Reset();
    // No lock path and a flag bit the library does not know. The open must fail with EINVAL before
    // it even asks for port permission.
    const zr4dido_options options{nullptr, 0x2};
    errno = 0;
    EXPECT_EQ(zr4dido_open_with(&options), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(fake_hw::Permission_Calls().empty());
}

TEST(LibraryOpen, HoldLockTakesItBeforeTheEnableCycleUntilClose)
{
    fake_hw::Reset();
    const zr4dido_options options{nullptr, ZR4DIDO_HOLD_LOCK};
    zr4dido* h = zr4dido_open_with(&options);
    ASSERT_NE(h, nullptr);
    zr4dido_snapshot snapshot{};
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(zr4dido_set_output(h, 2, 1), 0);
    zr4dido_close(h);

    // With the flag, one lock pair spans the whole handle. It is taken at access 0 and released at
    // 9 + 13 + 16 = 38: the enable cycle, the snapshot and the single-pin set_output, with no
    // events in between.
    const std::vector<fake_hw::Lock_Event> lock{{LOCK_EX, {1, 0}}, {LOCK_UN, {2, 9 + 13 + 16}}};
    EXPECT_EQ(fake_hw::Lock_Events(), lock);
}

TEST(LibraryOpen, CloseAcceptsNull)
{
    fake_hw::Reset();
    zr4dido_close(nullptr);
    EXPECT_TRUE(fake_hw::Permission_Calls().empty());
}

// --- snapshot --------------------------------------------------------------------

struct Snapshot_Case {
    // Register values preset on the board before each call; `inputs` and `levels` are the answers
    // the call must return.
    std::uint8_t ec, ed, f0, f1;
    std::uint8_t inputs, levels; // bit i: pin with index i (01 02 03 04 11 12 13 14)
};

class Snapshot : public Library, public ::testing::WithParamInterface<Snapshot_Case> {
protected:
    // The case's registers on the board; the case.
    Snapshot_Case Load()
    {
        const Snapshot_Case c = GetParam();
        Reg(0xEC) = c.ec;
        Reg(0xED) = c.ed;
        Reg(0xF0) = c.f0;
        Reg(0xF1) = c.f1;
        return c;
    }
};

TEST_P(Snapshot, ReadsTheFourRegistersInOneSessionOfThirteenAccesses)
{
    const Snapshot_Case c = Load();
    // Preset to 0xAA and 0x55. A call that leaves a field untouched fails at least one case, since
    // no case expects both of these values.
    zr4dido_snapshot snapshot{0xAA, 0x55};

    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);

    EXPECT_EQ(snapshot.inputs, c.inputs);
    EXPECT_EQ(snapshot.levels, c.levels);
    EXPECT_ACCESSES(opened, cycles::Snapshot_Cycle(c.ec, c.ed, c.f0, c.f1));
    // Across the whole log, including the open, only 0x07 and 0x30 may be written. A snapshot
    // never writes a GPIO register.
    for (const auto& w : fake_hw::Register_Writes()) {
        EXPECT_TRUE(w.reg == 0x07 || w.reg == 0x30) << "a snapshot wrote a register";
    }
}

// The levels alone: the two data registers in one session, no direction
// read, nothing written but the device selected.
TEST_P(Snapshot, LevelsAloneAreBothDataRegistersInOneSessionOfNineAccesses)
{
    const Snapshot_Case c = Load();
    // Starts as the complement of the expected answer, so the check fails unless the call stores
    // every bit.
    std::uint8_t levels = static_cast<std::uint8_t>(~c.levels);

    EXPECT_EQ(zr4dido_read_levels(h, &levels), 0);

    EXPECT_EQ(levels, c.levels);
    EXPECT_ACCESSES(opened, cycles::Levels_Cycle(c.ed, c.f1));
    for (const auto& w : fake_hw::Register_Writes()) {
        EXPECT_TRUE(w.reg == 0x07 || w.reg == 0x30) << "a levels read wrote a register";
    }
    EXPECT_FALSE(In_Config_Mode());
    // The open's pair comes first, then the call's pair. The call's lock starts at `opened` and
    // ends at `opened + 9`, covering its nine accesses and nothing more.
    const std::vector<fake_hw::Lock_Event> lock{{LOCK_EX, {1, 0}},
                                                {LOCK_UN, {1, opened}},
                                                {LOCK_EX, {1, opened}},
                                                {LOCK_UN, {1, opened + 9}}};
    EXPECT_EQ(fake_hw::Lock_Events(), lock) << "the lock around the session alone";
}

// A worked case, the fifth row: pins 02 and 03 are indices 1 and 2, and pins 11 and 13 are indices
// 4 and 6. That gives 0x02 + 0x04 + 0x10 + 0x40 = 0x56.
INSTANTIATE_TEST_SUITE_P(
    Registers, Snapshot,
    ::testing::Values(Snapshot_Case{0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
                      Snapshot_Case{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                      // Only the pins' bits count: bits 0-2 of group 3, 3-7 of group 4.
                      Snapshot_Case{0x07, 0x07, 0xF8, 0xF8, 0x00, 0x00},
                      // 01 (F0 bit 2), 04 (EC bit 7), 14 (EC bit 3): inputs.
                      Snapshot_Case{0x88, 0x00, 0x04, 0x00, 0x89, 0x00},
                      // 02 (F1 bit 1), 03 (F1 bit 0), 11 (ED bit 6), 13 (ED bit 4): high.
                      Snapshot_Case{0x00, 0x50, 0x00, 0x03, 0x00, 0x56},
                      // All inputs, all low: the levels 0x00 whatever 0xEC and 0xF0 say.
                      Snapshot_Case{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00},
                      // 01 (F1 bit 2), 04 (ED bit 7), 12 (ED bit 5), 14 (ED bit 3): high.
                      Snapshot_Case{0x00, 0xA8, 0x00, 0x04, 0x00, 0xA9}));

// Three calls run back to back. Each lock pair starts where the previous one ended, so no access
// falls outside a lock and no lock spans two calls. From the offsets, a snapshot is 13 accesses, a
// get 14 and a one-pin set_outputs 10.
TEST_F(Library, EachCallHoldsTheLockForItsOwnSessionsAlone)
{
    zr4dido_snapshot snapshot{};
    int direction = 0;
    int level = 0;
    const int pin = 2;
    const int high = 1;
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(zr4dido_get(h, 12, &direction, &level), 0);
    EXPECT_EQ(zr4dido_set_outputs(h, &pin, &high, 1), 0);

    const std::size_t a = opened;
    const std::vector<fake_hw::Lock_Event> lock{
        {LOCK_EX, {1, 0}},      {LOCK_UN, {1, a}},       // open
        {LOCK_EX, {1, a}},      {LOCK_UN, {1, a + 13}},  // snapshot
        {LOCK_EX, {1, a + 13}}, {LOCK_UN, {1, a + 27}},  // get
        {LOCK_EX, {1, a + 27}}, {LOCK_UN, {1, a + 37}}}; // set_outputs
    EXPECT_EQ(fake_hw::Lock_Events(), lock);
}

// --- one pin -------------------------------------------------------------------------

class OnePin : public Library, public ::testing::WithParamInterface<cycles::Pin_Place> {};

TEST_P(OnePin, GetIsTwoReadCyclesDirectionFirst)
{
    const cycles::Pin_Place p = GetParam();
    // The pin's own bit, for example 0x40 for bit 6.
    const auto mask = static_cast<std::uint8_t>(1U << p.bit);
    for (const std::uint8_t reg : GPIO_REGISTERS) {
        // Every other bit is set opposite to the pin's own bit. A read of a neighbour's bit would
        // therefore flip both answers.
        Reg(reg) = static_cast<std::uint8_t>(~mask);
    }
    // Only the pin's direction bit is set, so the pin is an input. Its data bit stays clear from
    // the loop, so the pin is low.
    Reg(p.io_reg) = mask;
    int direction = -1;
    int level = -1;

    EXPECT_EQ(zr4dido_get(h, p.pin, &direction, &level), 0);

    EXPECT_EQ(direction, ZR4DIDO_INPUT);
    EXPECT_EQ(level, ZR4DIDO_LOW);
    // Two separate read cycles: the direction register first, then the data register.
    EXPECT_ACCESSES(opened, cycles::Read_Cycle(p.io_reg, mask) +
                                cycles::Read_Cycle(p.data_reg, static_cast<std::uint8_t>(~mask)));
}

TEST_P(OnePin, SetOutputThenInputAreTwoWriteCyclesEach)
{
    const cycles::Pin_Place p = GetParam();
    const auto mask = static_cast<std::uint8_t>(1U << p.bit);
    // Every pin starts as an input and low.
    Reg(p.io_reg) = 0xFF;
    Reg(p.data_reg) = 0x00;

    EXPECT_EQ(zr4dido_set_output(h, p.pin, ZR4DIDO_HIGH), 0);
    EXPECT_EQ(zr4dido_set_input(h, p.pin), 0);

    // The direction register after set_output, for example 0xBF for bit 6.
    const auto cleared = static_cast<std::uint8_t>(0xFF & ~mask);
    // set_output clears the direction bit, then sets the data bit. set_input sets the direction
    // bit back, then clears the data bit, so both registers end as they began.
    EXPECT_ACCESSES(opened, cycles::Write_Cycle(p.io_reg, 0xFF, cleared) +
                                cycles::Write_Cycle(p.data_reg, 0x00, mask) +
                                cycles::Write_Cycle(p.io_reg, cleared, 0xFF) +
                                cycles::Write_Cycle(p.data_reg, mask, 0x00));
}

// One instance per row of cycles::PIN_MAP, each named by its label.
INSTANTIATE_TEST_SUITE_P(EightPins, OnePin, ::testing::ValuesIn(cycles::PIN_MAP),
                         [](const auto& p) { return std::string(p.param.label); });

TEST_F(Library, BadArgumentsAreRefusedWithoutAPortAccess)
{
    int direction = 42;
    int level = 43;
    zr4dido_snapshot snapshot{};
    std::uint16_t id = 0;
    // Numbers next to the valid pins, negative numbers, 104 and the int extremes. All three calls
    // must refuse each one with -EINVAL.
    for (int pin : {0, 5, 10, 15, -1, -4, 104, INT_MIN, INT_MAX}) {
        EXPECT_EQ(zr4dido_get(h, pin, &direction, &level), -EINVAL) << pin;
        EXPECT_EQ(zr4dido_set_input(h, pin), -EINVAL) << pin;
        EXPECT_EQ(zr4dido_set_output(h, pin, 1), -EINVAL) << pin;
    }
    // A refused get writes neither of its output pointers.
    EXPECT_EQ(direction, 42);
    EXPECT_EQ(level, 43);
    // Levels other than 0 and 1 are refused, even on a valid pin.
    for (int bad_level : {-1, 2, 255}) {
        EXPECT_EQ(zr4dido_set_output(h, 4, bad_level), -EINVAL) << bad_level;
    }
    EXPECT_EQ(zr4dido_get(h, 4, nullptr, &level), -EINVAL);
    EXPECT_EQ(zr4dido_get(h, 4, &direction, nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_get(nullptr, 4, &direction, &level), -EINVAL);
    EXPECT_EQ(zr4dido_set_input(nullptr, 4), -EINVAL);
    EXPECT_EQ(zr4dido_read_snapshot(h, nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_read_snapshot(nullptr, &snapshot), -EINVAL);
    std::uint8_t levels = 0;
    EXPECT_EQ(zr4dido_read_levels(h, nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_read_levels(nullptr, &levels), -EINVAL);
    // Only 0x2E and 0x4E succeed elsewhere in these tests. 0x2F and 0x3F0 are refused here, as are
    // a null result pointer and a null handle.
    EXPECT_EQ(zr4dido_chip_id(h, 0x2E, nullptr), -EINVAL);
    EXPECT_EQ(zr4dido_chip_id(h, 0x2F, &id), -EINVAL);
    EXPECT_EQ(zr4dido_chip_id(h, 0x3F0, &id), -EINVAL);
    EXPECT_EQ(zr4dido_chip_id(nullptr, 0x2E, &id), -EINVAL);
    // None of the refusals above made a port access, and only the open's lock pair is in the log.
    EXPECT_EQ(fake_hw::Accesses().size(), opened);
    EXPECT_EQ(fake_hw::Lock_Events().size(), 2U) << "a refused call took the lock";
}

// --- several outputs ----------------------------------------------------------------

struct Outputs_Case {
    const char* name;
    // Parallel arrays: levels[k] is the level for pins[k].
    std::vector<int> pins;
    std::vector<int> levels;
    Accesses after_select; // between selecting the device and leaving
};

class SetOutputs : public Library, public ::testing::WithParamInterface<Outputs_Case> {
protected:
    // The data registers are preset after the base SetUp, so `opened` is taken again. The
    // direction registers keep their reset value, which the expected reads give as 0x00.
    void SetUp() override
    {
        Library::SetUp();
        // Every pin an output; levels 0xA5 in both groups.
        Reg(0xED) = 0xA5;
        Reg(0xF1) = 0xA5;
        opened = fake_hw::Accesses().size();
    }
};

TEST_P(SetOutputs, WriteEachAffectedDataRegisterOnceInOneSession)
{
    const Outputs_Case& c = GetParam();
    // Writes are counted from here, so the open's own writes are not checked for repeats.
    const std::size_t writes_before = fake_hw::Register_Writes().size();

    EXPECT_EQ(zr4dido_set_outputs(h, c.pins.data(), c.levels.data(),
                                  static_cast<unsigned>(c.pins.size())),
              0);

    // One session covers the whole call: the device select, the case's reads and writes, then the
    // exit.
    EXPECT_ACCESSES(opened, cycles::Select_Gpio() + c.after_select + cycles::Exit());
    // Every named pin reads back as driven, every other bit as it was.
    int direction = -1;
    int level = -1;
    // The read-back gets come after the access check, so their own accesses are never compared.
    for (std::size_t k = 0; k < c.pins.size(); ++k) {
        ASSERT_EQ(zr4dido_get(h, c.pins[k], &direction, &level), 0);
        EXPECT_EQ(level, c.levels[k]) << "pin " << c.pins[k];
    }
    // Every write other than 0x07 goes into a set, and a repeat insert fails. The range also
    // covers the gets that follow, which must therefore write no other register either.
    std::set<std::uint8_t> written;
    for (std::size_t i = writes_before; i < fake_hw::Register_Writes().size(); ++i) {
        const auto& w = fake_hw::Register_Writes()[i];
        if (w.reg != 0x07) {
            EXPECT_TRUE(written.insert(w.reg).second) << "register written twice";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SetOutputs,
    ::testing::Values(
        // 11 and 12 share 0xED: one read of the directions, one write for both.
        Outputs_Case{"TwoPinsOneRegister",
                     {11, 12},
                     {1, 0},
                     {W(0x2E, 0xEC), R(0x2F, 0x00), W(0x2E, 0xED), R(0x2F, 0xA5), W(0x2F, 0xC5)}},
        Outputs_Case{"ThreeOutputsOfGroup4",
                     {3, 1, 2},
                     {1, 0, 1},
                     {W(0x2E, 0xF0), R(0x2F, 0x00), W(0x2E, 0xF1), R(0x2F, 0xA5), W(0x2F, 0xA3)}},
        // Pins in both groups: both directions are read before any write.
        Outputs_Case{"BothGroups",
                     {1, 4},
                     {0, 0},
                     {W(0x2E, 0xEC), R(0x2F, 0x00), W(0x2E, 0xF0), R(0x2F, 0x00), W(0x2E, 0xED),
                      R(0x2F, 0xA5), W(0x2F, 0x25), W(0x2E, 0xF1), R(0x2F, 0xA5), W(0x2F, 0xA1)}}),
    [](const auto& p) { return std::string(p.param.name); });

struct Refused_Outputs_Case {
    const char* name;
    std::vector<int> pins;
    std::vector<int> levels;
    // The return the call must give. Only the -EINVAL cases must also leave the port log
    // untouched.
    int code;
};

class SetOutputsRefused : public Library,
                          public ::testing::WithParamInterface<Refused_Outputs_Case> {};

TEST_P(SetOutputsRefused, WritesNothing)
{
    const Refused_Outputs_Case& c = GetParam();
    Reg(0xEC) = 0x40; // pin 11 an input, the rest outputs
    // Both data registers start at 0x0F, and the test checks afterwards that neither has changed.
    Reg(0xED) = 0x0F;
    Reg(0xF1) = 0x0F;
    const std::size_t writes_before = fake_hw::Register_Writes().size();

    EXPECT_EQ(zr4dido_set_outputs(h, c.pins.data(), c.levels.data(),
                                  static_cast<unsigned>(c.pins.size())),
              c.code);

    // Only 0x07 writes are allowed. A -EPERM case may select the device and read directions, but
    // it must write no GPIO register.
    for (std::size_t i = writes_before; i < fake_hw::Register_Writes().size(); ++i) {
        EXPECT_EQ(fake_hw::Register_Writes()[i].reg, 0x07) << "a register was written";
    }
    EXPECT_EQ(Reg(0xED), 0x0F);
    EXPECT_EQ(Reg(0xF1), 0x0F);
    // An input is seen only in a direction register, so only the argument refusals can come before
    // any port access.
    if (c.code == -EINVAL) {
        EXPECT_EQ(fake_hw::Accesses().size(), opened) << "refused, yet the ports were touched";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SetOutputsRefused,
    ::testing::Values(Refused_Outputs_Case{"NoSuchPin", {1, 5}, {1, 1}, -EINVAL},
                      Refused_Outputs_Case{"NamedTwice", {2, 3, 2}, {1, 1, 0}, -EINVAL},
                      Refused_Outputs_Case{"BadLevel", {1, 2}, {1, 2}, -EINVAL},
                      Refused_Outputs_Case{"NineNames",
                                           {1, 2, 3, 4, 11, 12, 13, 14, 1},
                                           {1, 1, 1, 1, 1, 1, 1, 1, 1},
                                           -EINVAL},
                      // 11 is an input: nothing is written, the other group neither.
                      Refused_Outputs_Case{"AnInput", {1, 11, 12}, {1, 1, 1}, -EPERM},
                      Refused_Outputs_Case{"OnlyAnInput", {11}, {0}, -EPERM}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Library, SetOutputsOfNothingTouchesNothing)
{
    // A count of 0 with null arrays succeeds with no accesses. With a count of 1, a null levels
    // array is refused.
    EXPECT_EQ(zr4dido_set_outputs(h, nullptr, nullptr, 0), 0);
    const int pin = 1;
    EXPECT_EQ(zr4dido_set_outputs(h, &pin, nullptr, 1), -EINVAL);
    EXPECT_EQ(zr4dido_set_outputs(nullptr, &pin, &pin, 1), -EINVAL);
    EXPECT_EQ(fake_hw::Accesses().size(), opened);
}

// --- chip identification -------------------------------------------------------------

TEST_F(Library, ChipIdAt2EUsesTheHandlesPermission)
{
    // Chip 0, device 0. The register at 0x20 supplies the id's high byte, so 0xB4 and 0x03 give
    // 0xB403.
    fake_hw::Reg(0, 0, 0x20) = 0xB4;
    fake_hw::Reg(0, 0, 0x21) = 0x03;
    std::uint16_t id = 0;
    const std::size_t calls = fake_hw::Permission_Calls().size();

    EXPECT_EQ(zr4dido_chip_id(h, 0x2E, &id), 0);

    EXPECT_EQ(id, 0xB403);
    EXPECT_ACCESSES(opened, cycles::Id_Cycle(0x2E, 0xB4, 0x03));
    // No new permission call is made, because the handle's grant already covers 0x2E.
    EXPECT_EQ(fake_hw::Permission_Calls().size(), calls);
}

TEST_F(Library, ChipIdAt4EHoldsThatPairsPermissionForTheReadAlone)
{
    // Chip 1 is the one the double places behind 0x4E.
    fake_hw::Reg(1, 0, 0x20) = 0x12;
    fake_hw::Reg(1, 0, 0x21) = 0x34;
    std::uint16_t id = 0;

    EXPECT_EQ(zr4dido_chip_id(h, 0x4E, &id), 0);

    EXPECT_EQ(id, 0x1234);
    EXPECT_ACCESSES(opened, cycles::Id_Cycle(0x4E, 0x12, 0x34));
    // The open's grant for 0x2E is kept. The 0x4E grant is taken and then dropped around the read.
    const std::vector<fake_hw::Permission_Call> calls{
        {0x2E, 2, 1, 0}, {0x4E, 2, 1, 0}, {0x4E, 2, 0, 0}};
    EXPECT_EQ(fake_hw::Permission_Calls(), calls);
}

TEST_F(Library, ChipIdAt4ERefusedTouchesNeitherPort)
{
    fake_hw::Refuse_Port(0x4E);
    // A sentinel value, showing that a refused call leaves the id unwritten.
    std::uint16_t id = 0x5A5A;

    EXPECT_EQ(zr4dido_chip_id(h, 0x4E, &id), -EPERM);

    EXPECT_EQ(id, 0x5A5A);
    EXPECT_EQ(fake_hw::Accesses().size(), opened);
}

// --- messages and the pin map --------------------------------------------------------------

TEST(LibraryMessages, EveryCodeHasAMessage)
{
    // Negative codes are accepted here, and plain errno values are checked a few lines below.
    const std::string invalid = zr4dido_strerror(-EINVAL);
    const std::string denied = zr4dido_strerror(-EPERM);
    EXPECT_NE(invalid, denied);
    EXPECT_NE(invalid.find("pin"), std::string::npos);
    EXPECT_NE(denied.find("permission"), std::string::npos);
    EXPECT_EQ(std::string(zr4dido_strerror(EPERM)), denied); // errno values too
    EXPECT_STREQ(zr4dido_strerror(-ENOMEM), std::strerror(ENOMEM));
    // Zero, unknown and extreme codes still give a non-null, non-empty string.
    for (int code : {0, -1, -EIO, -100000, 100000, INT_MIN, INT_MAX}) {
        ASSERT_NE(zr4dido_strerror(code), nullptr) << code;
        EXPECT_GT(std::strlen(zr4dido_strerror(code)), 0U) << code;
    }
}

TEST(LibraryPinMap, MatchesTheBoard)
{
    ASSERT_EQ(ZR4DIDO_PIN_COUNT, cycles::PIN_COUNT);
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const cycles::Pin_Place& expected = cycles::PIN_MAP[i];
        const zr4dido_pin_info* pin = zr4dido_pin(i);
        ASSERT_NE(pin, nullptr);
        EXPECT_EQ(pin->number, expected.pin);
        EXPECT_STREQ(pin->label, expected.label);
        EXPECT_EQ(pin->where.ldn, GPIO_DEVICE);
        EXPECT_EQ(pin->where.io_reg, expected.io_reg);
        EXPECT_EQ(pin->where.data_reg, expected.data_reg);
        EXPECT_EQ(pin->where.bit, expected.bit);
        // The group follows from io_reg: 3 where it is 0xEC, 4 otherwise.
        EXPECT_EQ(pin->where.group, expected.io_reg == 0xEC ? 3 : 4);
        // zr4dido_pin_index undoes zr4dido_pin for every index.
        EXPECT_EQ(zr4dido_pin_index(expected.pin), i);
    }
    EXPECT_EQ(zr4dido_pin(-1), nullptr);
    EXPECT_EQ(zr4dido_pin(ZR4DIDO_PIN_COUNT), nullptr);
    for (int number : {0, 5, 10, 15, -1, INT_MIN}) {
        EXPECT_EQ(zr4dido_pin_index(number), -EINVAL) << number;
    }
}

// The library answers from the header-only table the socket's clients read:
// both say the same of every index and every number.
TEST(LibraryPinMap, AgreesWithThePinTable)
{
    namespace pins = zr4::pins;
    // Two indices on each side of the valid range, so the refusals are compared as well.
    for (int i = -2; i < pins::PIN_COUNT + 2; ++i) {
        const zr4dido_pin_info* pin = zr4dido_pin(i);
        ASSERT_EQ(pin != nullptr, pins::Valid_Index(i)) << i;
        // -1 stands in for "no pin" on the library side. The table's Number_Of_Index must give the
        // same -1 for an out-of-range index.
        EXPECT_EQ(pin != nullptr ? pin->number : -1, pins::Number_Of_Index(i)) << i;
        if (pin == nullptr) {
            continue;
        }
        const zr4dido_pin_info& row = pins::PINS[i];
        EXPECT_STREQ(pin->label, row.label) << i;
        EXPECT_EQ(pin->where.ldn, row.where.ldn) << i;
        EXPECT_EQ(pin->where.group, row.where.group) << i;
        EXPECT_EQ(pin->where.io_reg, row.where.io_reg) << i;
        EXPECT_EQ(pin->where.data_reg, row.where.data_reg) << i;
        EXPECT_EQ(pin->where.bit, row.where.bit) << i;
        EXPECT_EQ(pins::Index_Of_Number(pin->number), i);
    }
    std::vector<int> numbers = {INT_MIN, -1, INT_MAX};
    for (int number = 0; number <= 100; ++number) {
        numbers.push_back(number);
    }
    int found = 0;
    for (const int number : numbers) {
        const int index = pins::Index_Of_Number(number);
        EXPECT_EQ(zr4dido_pin_index(number), index >= 0 ? index : -EINVAL) << number;
        found += index >= 0 ? 1 : 0;
    }
    // The count matches only if every pin number was among those tried, which requires all of them
    // to lie in 0 to 100.
    EXPECT_EQ(found, ZR4DIDO_PIN_COUNT);
}

// --- the lock file, watched from another descriptor as another process would --

// True when another open file description cannot take the lock now.
bool Held_Elsewhere(const std::string& path)
{
    // A new open file description. flock locks belong to the description, so this one conflicts
    // with the library's lock even within the same process.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // LOCK_NB keeps the probe from waiting. Only EWOULDBLOCK counts as held; any other failure
    // reads as free.
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

struct Lock_Case {
    const char* name;
    unsigned flags;
    // Whether the lock must still be held once a call has returned.
    bool held_between_calls;
};

class LibraryLock : public ::testing::TestWithParam<Lock_Case> {};

TEST_P(LibraryLock, IsHeldAtEveryAccess)
{
    fake_hw::Reset();
    Temp_Folder folder;
    const std::string path = folder.Path() + "/ZR4_DIDO.lock";
    int accesses = 0;
    int unlocked_accesses = 0;
    // The double calls back at each port access, and the lock is probed from a separate
    // description at that moment.
    fake_hw::On_Access([&](std::size_t) {
        ++accesses;
        unlocked_accesses += Held_Elsewhere(path) ? 0 : 1;
    });
    const zr4dido_options options{path.c_str(), GetParam().flags};
    const bool between = GetParam().held_between_calls;

    zr4dido* h = zr4dido_open_with(&options);
    ASSERT_NE(h, nullptr);
    // Between calls the lock is held only in the ZR4DIDO_HOLD_LOCK mode.
    EXPECT_EQ(Held_Elsewhere(path), between);
    zr4dido_snapshot snapshot{};
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(Held_Elsewhere(path), between);
    std::uint8_t levels = 0;
    EXPECT_EQ(zr4dido_read_levels(h, &levels), 0);
    EXPECT_EQ(Held_Elsewhere(path), between);
    EXPECT_EQ(zr4dido_set_output(h, 13, 1), 0);
    EXPECT_EQ(Held_Elsewhere(path), between);
    zr4dido_close(h);
    // Close releases the lock in both modes.
    EXPECT_FALSE(Held_Elsewhere(path));

    // 9 for the enable cycle, 13 for the snapshot, 9 for the levels read and 16 for the
    // set_output, all seen by the callback.
    EXPECT_EQ(accesses, 9 + 13 + 9 + 16);
    EXPECT_EQ(unlocked_accesses, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, LibraryLock,
                         ::testing::Values(Lock_Case{"PerCall", 0, false},
                                           Lock_Case{"HeldByTheHandle", ZR4DIDO_HOLD_LOCK, true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LibraryLockFile, IsNeverAStandardStream)
{
    fake_hw::Reset();
    Temp_Folder folder;
    const std::string path = folder.Path() + "/ZR4_DIDO.lock";
    const zr4dido_options options{path.c_str(), 0};
    zr4dido* h = nullptr;
    int lock_fd = -1;
    // Runs with descriptors 0 to 2 closed, and reads the handle's lock_fd while still inside.
    Without_Standard_Streams([&] {
        h = zr4dido_open_with(&options);
        lock_fd = h != nullptr ? h->lock_fd : -1;
    });
    ASSERT_NE(h, nullptr);
    // The lock descriptor is 3 or higher even though 0 would be the lowest free number.
    EXPECT_GE(lock_fd, 3);
    zr4dido_close(h);
}

TEST(LibraryLockFile, OneThatCannotBeOpenedLeavesTheHandleUnserialised)
{
    fake_hw::Reset();
    Temp_Folder folder;
    // The parent folder does not exist, so the lock file cannot be created.
    const std::string path = folder.Path() + "/no-such-folder/ZR4_DIDO.lock";
    const zr4dido_options options{path.c_str(), 0};
    zr4dido* h = zr4dido_open_with(&options);
    ASSERT_NE(h, nullptr);
    // No lock descriptor, yet the calls still succeed, only without serialisation.
    EXPECT_EQ(h->lock_fd, -1);
    zr4dido_snapshot snapshot{};
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    zr4dido_close(h);
}

// What a program learns from zr4dido_lock_state() about each kind of thing
// at the lock path. Whatever is there, the calls still work.
struct Lock_State_Case {
    const char* name;
    // Puts the kind of thing at `path` (in the empty folder `folder`).
    void (*make)(const std::string& folder, const std::string& path);
    // What zr4dido_lock_state must return for this kind of path.
    int state;
};

void Make_Nothing(const std::string& /*folder*/, const std::string& /*path*/) {}

void Make_File(const std::string& /*folder*/, const std::string& path)
{
    // Creates an empty regular file with mode 0600 and closes it at once.
    close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
}

void Make_Folder(const std::string& /*folder*/, const std::string& path)
{
    mkdir(path.c_str(), 0700);
}

void Make_Fifo(const std::string& /*folder*/, const std::string& path)
{
    mkfifo(path.c_str(), 0600);
}

// A link to a real regular file still gives -EBADFD, so the library does not follow links.
void Make_Link_To_A_File(const std::string& folder, const std::string& path)
{
    Make_File(folder, folder + "/target");
    symlink((folder + "/target").c_str(), path.c_str());
}

void Make_Dangling_Link(const std::string& folder, const std::string& path)
{
    symlink((folder + "/nothing").c_str(), path.c_str());
}

class LibraryLockState : public ::testing::TestWithParam<Lock_State_Case> {};

TEST_P(LibraryLockState, SaysWhyTheLockIsNotInUse)
{
    const Lock_State_Case& c = GetParam();
    fake_hw::Reset();
    Temp_Folder folder;
    const std::string path = folder.Path() + "/ZR4_DIDO.lock";
    c.make(folder.Path(), path);
    const std::string missing_folder = folder.Path() + "/no-such-folder/ZR4_DIDO.lock";
    // The MissingFolder case points into a folder that does not exist; every other case uses
    // `path`.
    const std::string& used = c.state == -ENOENT ? missing_folder : path;

    // Both modes must report the same state.
    for (const unsigned flags : {0U, unsigned{ZR4DIDO_HOLD_LOCK}}) {
        const zr4dido_options options{used.c_str(), flags};
        zr4dido* h = zr4dido_open_with(&options);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(zr4dido_lock_state(h), c.state) << "flags " << flags;
        zr4dido_snapshot snapshot{};
        EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
        EXPECT_EQ(zr4dido_lock_state(h), c.state) << "after a call, flags " << flags;
        // The handle holds a lock descriptor exactly when the state is 0.
        EXPECT_EQ(h->lock_fd >= 0, c.state == 0);
        zr4dido_close(h);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LibraryLockState,
    ::testing::Values(Lock_State_Case{"RegularFile", Make_File, 0},
                      Lock_State_Case{"NothingYet", Make_Nothing, 0},
                      Lock_State_Case{"Folder", Make_Folder, -EBADFD},
                      Lock_State_Case{"Fifo", Make_Fifo, -EBADFD},
                      Lock_State_Case{"LinkToAFile", Make_Link_To_A_File, -EBADFD},
                      Lock_State_Case{"DanglingLink", Make_Dangling_Link, -EBADFD},
                      Lock_State_Case{"MissingFolder", Make_Nothing, -ENOENT}),
    [](const auto& p) { return std::string(p.param.name); });

// The state follows the path: a handle without the lock takes it once the
// path holds a lock file again, and loses it (saying why) when the lock
// file is replaced by something else.
TEST(LibraryLockStateChanges, WithThePath)
{
    fake_hw::Reset();
    Temp_Folder folder;
    const std::string path = folder.Path() + "/ZR4_DIDO.lock";
    // A folder sits at the lock path when the handle opens.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    const zr4dido_options options{path.c_str(), 0};
    zr4dido* h = zr4dido_open_with(&options);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zr4dido_lock_state(h), -EBADFD);
    zr4dido_snapshot snapshot{};

    ASSERT_EQ(rmdir(path.c_str()), 0);
    // With the folder gone, the next call creates the lock file and takes it. The state follows
    // the path without reopening the handle.
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(zr4dido_lock_state(h), 0);
    EXPECT_GE(h->lock_fd, 3);
    struct stat made {};
    EXPECT_EQ(stat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISREG(made.st_mode)) << "the call made no lock file";

    ASSERT_EQ(unlink(path.c_str()), 0);
    // Once the file is replaced by a fifo, the next call drops its descriptor.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(zr4dido_read_snapshot(h, &snapshot), 0);
    EXPECT_EQ(zr4dido_lock_state(h), -EBADFD);
    EXPECT_EQ(h->lock_fd, -1);
    zr4dido_close(h);
}

TEST(LibraryLockStateChanges, NamesItsCodes)
{
    EXPECT_STREQ(zr4dido_strerror(-EBADFD), "not a regular file");
    // A null handle is refused.
    EXPECT_EQ(zr4dido_lock_state(nullptr), -EINVAL);
    // The test double's default path: no lock file, and nothing to report.
    fake_hw::Reset();
    // Opens at the double's default path.
    zr4dido* h = zr4dido_open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zr4dido_lock_state(h), 0);
    zr4dido_close(h);
}

// --- signals ----------------------------------------------------------------------------

struct Signal_Case {
    int sig;
    std::size_t raise_at; // access of the call, counted from 1
};

class LibrarySignals : public Library, public ::testing::WithParamInterface<Signal_Case> {};

// A signal raised in the middle of a session waits for the session's end,
// and the caller's own mask comes back as it was.
TEST_P(LibrarySignals, WaitForTheEndOfTheSession)
{
    const Signal_Case c = GetParam();
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, SIGUSR1);
    sigset_t before;
    // SIGUSR1 is blocked by the caller before the call. `before` restores the caller's original
    // mask afterwards.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &own, &before), 0);
    const Signal_Recorder recorder(c.sig);
    // Raises the signal at the call's c.raise_at-th access, counted after the open.
    Raise_At_Access(c.sig, opened + c.raise_at);
    const int pins[] = {1, 2};
    const int levels[] = {1, 0};

    // Pins 1 and 2 share one register, so the call is one session of ten accesses.
    EXPECT_EQ(zr4dido_set_outputs(h, pins, levels, 2), 0);
    const bool own_still_blocked = Is_Blocked(SIGUSR1);
    const bool sig_blocked_after = Is_Blocked(c.sig);
    // Restored right after the probes, so later tests start with the original mask.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);

    EXPECT_TRUE(Blocked_When_Raised());
    EXPECT_EQ(recorder.Delivery().deliveries, 1);
    // Delivery comes at opened + 10, after the session's last access rather than when the signal
    // was raised.
    EXPECT_EQ(recorder.Delivery().accesses, opened + 10) << "delivered inside the session";
    // When the handler ran, the chip was already out of config mode.
    EXPECT_FALSE(recorder.Delivery().config_mode);
    // The caller's mask comes back intact: SIGUSR1 is still blocked.
    EXPECT_TRUE(own_still_blocked);
    // The library's temporary block on c.sig has been removed again.
    EXPECT_FALSE(sig_blocked_after);
}

INSTANTIATE_TEST_SUITE_P(Signals, LibrarySignals,
                         ::testing::Values(Signal_Case{SIGHUP, 1}, Signal_Case{SIGINT, 5},
                                           Signal_Case{SIGQUIT, 6}, Signal_Case{SIGTERM, 9},
                                           Signal_Case{SIGTSTP, 10}),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param.sig)); });

} // namespace
