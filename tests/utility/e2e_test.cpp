// The shipped ZR4_DIDO run under vboard: exact port traces, console output,
// exit statuses and the registers it leaves behind.
#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cycles.h"
#include "vboard_runner.h"

namespace {

using Lines = std::vector<std::string>;

// --- expected traces ------------------------------------------------------------

using cycles::Enable_Cycle;
using cycles::Id_Cycle;
using cycles::Read_Cycle;
using cycles::Write_Cycle;

// Formats a byte as "0x" and two lowercase hex digits, so 0x18 gives "0x18". The result serves as
// the value of a --set option, and with substr(2) as the bare hex a dump line holds.
std::string Hex(unsigned v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", v);
    return text;
}

// Takes the left side by value and appends the right, so a chain of + builds an expected trace
// from left to right without changing any named list.
Lines operator+(Lines a, const Lines& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Renders port accesses through cycles::Trace_Lines, so ioperm lines and register cycles can be
// mixed in one expected trace.
Lines operator+(Lines a, const cycles::Accesses& b)
{
    return a + cycles::Trace_Lines(b);
}

// The ioperm lines vboard records for the pair 0x2E/0x2F: the grant, the release, and a grant it
// refused.
const std::string GRANT = "ioperm(0x2e, 2, 1) = 0";
const std::string RELEASE = "ioperm(0x2e, 2, 0) = 0";
const std::string REFUSED = "ioperm(0x2e, 2, 1) = -1 EPERM";

// Puts ZR4_DIDO_PATH in front of the utility's own arguments and runs it under vboard with the
// given options; folder is passed through unchanged, empty by default.
Vboard_Result Dido(const Lines& options, const Lines& arguments, const std::string& folder = "")
{
    Lines program{ZR4_DIDO_PATH};
    program.insert(program.end(), arguments.begin(), arguments.end());
    return Run_Vboard(options, program, folder);
}

// Looks for an exact, whole line in the register dump vboard leaves after the run; a line that
// only contains the text does not count.
bool Dumped(const Vboard_Result& r, const std::string& line)
{
    return std::find(r.dump.begin(), r.dump.end(), line) != r.dump.end();
}

// Ends every line with a newline so that EXPECT_TRACE compares whole traces as one string and a
// mismatch shows line by line.
std::string Join(const Lines& lines)
{
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

#define EXPECT_TRACE(result, ...) EXPECT_EQ(Join((result).trace), Join(__VA_ARGS__))

// The exact bytes the utility prints, including the space before the newline.
const char* const INVALID_PARAMETERS = "Invalid parameters! use -h or -? to get help. \n";
const char* const INIT_REFUSED = "Init_GPIO_Controller: The caller of ioperm() needs root "
                                 "privilege to get the permission of IO ports.\n";

// --- worked examples ------------------------------------------------------------------

TEST(EndToEnd, GetOfPin12)
{
    // Bit 0x20 of 0xEC and 0xED belongs to pin 12, so with both registers 0x20 the pin reads as
    // Input(1) High(1).
    const Vboard_Result r = Dido({"--set", "2e:7:ec=20", "--set", "2e:7:ed=20"}, {"-get", "12"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GP12 : Input(1)  High(1)\n");
    EXPECT_EQ(r.err, "");
    // The grant comes first, then the group enable turning 0x30 from 0x00 into 0x18, one read
    // cycle each of 0xEC and 0xED, and the release last.
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Read_Cycle(0xEC, 0x20) +
                        Read_Cycle(0xED, 0x20) + Lines{RELEASE});
    // The enable written during the run stays in 0x30, and the controller is left out of
    // configuration mode.
    EXPECT_TRUE(Dumped(r, "2e:7:30=18"));
    EXPECT_TRUE(Dumped(r, "2e:config-mode=no"));
}

TEST(EndToEnd, SetOfPin4AsHighOutput)
{
    // Pin 04 is bit 7: 0xEC = 0xF8 has it as an input and 0xED = 0x28 has it low.
    const Vboard_Result r =
        Dido({"--set", "2e:7:ec=f8", "--set", "2e:7:ed=28"}, {"-set", "04", "out", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Each register gets a read-modify-write of bit 7 only: 0xF8 becomes 0x78 (output) and 0x28
    // becomes 0xA8 (high).
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Write_Cycle(0xEC, 0xF8, 0x78) +
                        Write_Cycle(0xED, 0x28, 0xA8) + Lines{RELEASE});
    EXPECT_TRUE(Dumped(r, "2e:7:ec=78"));
    EXPECT_TRUE(Dumped(r, "2e:7:ed=a8"));
}

// Each pair holds the value 0x30 has before the run and the value the utility must leave in it.
class EnableRegister : public ::testing::TestWithParam<std::pair<std::uint8_t, std::uint8_t>> {};

TEST_P(EnableRegister, IsReadAndWrittenWithBothGroupBits)
{
    // The written value is the read value with 0x18 set, and the other bits are kept. For example,
    // 0x01 becomes 0x19, and 0xFF stays 0xFF.
    const auto [read, written] = GetParam();
    const Vboard_Result r = Dido({"--set", "2e:7:30=" + Hex(read)}, {"-all"});
    EXPECT_EQ(r.status, 0);
    // Only the grant and the enable cycle are compared. The -all reads after them depend on other
    // registers.
    ASSERT_GE(r.trace.size(), 10U);
    EXPECT_EQ(Lines(r.trace.begin(), r.trace.begin() + 10),
              Lines{GRANT} + Enable_Cycle(read, written));
    // Dump lines carry no "0x", hence the substr(2).
    EXPECT_TRUE(Dumped(r, "2e:7:30=" + Hex(written).substr(2)));
}

INSTANTIATE_TEST_SUITE_P(Values, EnableRegister,
                         ::testing::Values(std::pair<std::uint8_t, std::uint8_t>{0x00, 0x18},
                                           std::pair<std::uint8_t, std::uint8_t>{0x01, 0x19},
                                           std::pair<std::uint8_t, std::uint8_t>{0x18, 0x18},
                                           std::pair<std::uint8_t, std::uint8_t>{0xFF, 0xFF}));

TEST(EndToEnd, TestReadsBothIdentifications)
{
    // The 0x20 and 0x21 registers of each controller give the ID's high and low bytes, so 0xB4 and
    // 0x03 print as B403.
    const Vboard_Result r = Dido({"--set", "2e:g:20=b4", "--set", "2e:g:21=03", "--set",
                                  "4e:g:20=12", "--set", "4e:g:21=34"},
                                 {"-test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ID(0x2E)= B403\nID(0x4E)= 1234\n");
    // The 0x4E controller is granted and released around its own ID cycle, inside the 0x2E grant,
    // which is released last.
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Id_Cycle(0x2E, 0xB4, 0x03) +
                        Lines{"ioperm(0x4e, 2, 1) = 0"} + Id_Cycle(0x4E, 0x12, 0x34) +
                        Lines{"ioperm(0x4e, 2, 0) = 0", RELEASE});
    EXPECT_TRUE(Dumped(r, "4e:config-mode=no"));
}

TEST(EndToEnd, TestWithNoControllerAt4E)
{
    // An absent controller reads 0xFF on every register, giving FFFF. At 0x2E only 0x20 is set, so
    // 0x21 reads 0 and the ID prints B400.
    const Vboard_Result r = Dido({"--absent", "4e", "--set", "2e:g:20=b4"}, {"-test"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ID(0x2E)= B400\nID(0x4E)= FFFF\n");
    EXPECT_TRUE(Dumped(r, "4e:absent"));
}

TEST(EndToEnd, TestRefused4EStopsBeforeTouchingIt)
{
    // The 0x2E ID is read (every register 0, so 0000) before the 0x4E grant fails. The run then
    // ends with status 3, with no cycle at 0x4E and 0x2E still released.
    const Vboard_Result r = Dido({"--refuse-ioperm", "4e"}, {"-test"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "ID(0x2E)= 0000\n");
    EXPECT_EQ(r.err, "Read_Chip_ID: The caller of ioperm() needs root privilege to get the "
                     "permission of IO ports.\n");
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Id_Cycle(0x2E, 0, 0) +
                        Lines{"ioperm(0x4e, 2, 1) = -1 EPERM", RELEASE});
}

TEST(EndToEnd, AllPrintsTheReport)
{
    // The word after -all is ignored and the run still ends with status 0.
    const Vboard_Result r = Dido(
        {"--set", "2e:7:f1=05", "--set", "2e:7:ec=78", "--set", "2e:7:ed=70"}, {"-all", "extra"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, " Borad DIO Status :\n"
                     "             OOOO-IIII \n"
                     "      DIO    1234-1234 \n"
                     "             ==== ==== \n"
                     "     In/Out: OOOO IIII \n"
                     "     Level : 1010 1110 \n");
    // Registers as set: 0xF0 0x00, 0xF1 0x05, 0xEC 0x78, 0xED 0x70.
    const auto value = [](std::uint8_t reg) -> std::uint8_t {
        // Mirrors the --set options; every register not set reads 0.
        return reg == 0xF1 ? 0x05 : reg == 0xEC ? 0x78 : reg == 0xED ? 0x70 : 0x00;
    };
    Lines expected = Lines{GRANT} + Enable_Cycle(0x00, 0x18);
    // -all reads each pin's direction register and then its data register, in PIN_MAP order, one
    // pin after another.
    for (const cycles::Pin_Place& p : cycles::PIN_MAP) {
        expected = expected + Read_Cycle(p.io_reg, value(p.io_reg)) +
                   Read_Cycle(p.data_reg, value(p.data_reg));
    }
    EXPECT_TRACE(r, expected + Lines{RELEASE});
    // 121 port accesses (nine for the group enable and seven for each of the sixteen read cycles)
    // plus the grant and release lines.
    EXPECT_EQ(r.trace.size(), 121U + 2U);
}

// --- usage, refusal, unknown words ------------------------------------------------------

TEST(EndToEnd, UsageTouchesNoPortEvenWhenRefused)
{
    // -h prints the usage and exits 99 before any port is asked for, so the refusal never shows.
    const Vboard_Result r = Dido({"--refuse-ioperm", "all"}, {"-h"});
    EXPECT_EQ(r.status, 99);
    // rfind at position 0 tests that the output starts with the usage banner.
    EXPECT_EQ(r.out.rfind("\n\n ZR4 DIDO Utility V1.00\n====", 0), 0U);
    EXPECT_TRUE(r.trace.empty());
}

class RefusedEverything : public ::testing::TestWithParam<Lines> {};

// Every command here, -help included, reaches the controller setup. The refused grant is then the
// only trace line, and the run ends with status 3 and the setup message.
TEST_P(RefusedEverything, OnlyThePermissionError)
{
    const Vboard_Result r = Dido({"--refuse-ioperm", "all"}, GetParam());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, INIT_REFUSED);
    EXPECT_TRACE(r, Lines{REFUSED});
    // No port access took place, so configuration mode was never entered.
    EXPECT_TRUE(Dumped(r, "2e:config-mode=no"));
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedEverything,
                         ::testing::Values(Lines{"-get", "12"}, Lines{"-set", "04", "out", "1"},
                                           Lines{"-all"}, Lines{"-test"}, Lines{"-help"}));

TEST(EndToEnd, UnknownWordEnablesTheGroupsAndEndsWith99)
{
    // The uppercase word is not known, yet the group enable has already run. The trace stops after
    // it with no release line, and the status is 99.
    const Vboard_Result r = Dido({}, {"-GET", "12"});
    EXPECT_EQ(r.status, 99);
    EXPECT_EQ(r.out, "Unknown argument! use -h or -? to get help.\n");
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18));
}

// --- operands that must not reach a pin -------------------------------------------------

struct Refusal {
    // The utility's arguments and the exact text it must print on standard output.
    Lines arguments;
    std::string out;
};

class NothingWritten : public ::testing::TestWithParam<Refusal> {};

TEST_P(NothingWritten, OnlyTheGroupEnableReachesTheController)
{
    // All the 0xEC and 0xED bits are set beforehand, so any write that changed them would show in
    // the dump.
    const Vboard_Result r =
        Dido({"--set", "2e:7:ec=ff", "--set", "2e:7:ed=ff"}, GetParam().arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_EQ(r.err, "");
    // The operands are refused after the group enable but before any pin register is touched; the
    // status is 1 and the ports are released.
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Lines{RELEASE});
    EXPECT_TRUE(Dumped(r, "2e:7:ed=ff"));
}

// The bad words are: a level that is not a number, 2147483648 (one past INT_MAX), uppercase IN, a
// missing level, and a bad level on pin 99 (which reports the parameters, not the pin). The bad
// pins are: trailing text in 12abc, 4294967308 (2^32 + 12, whose low 32 bits are 12), pin 5, and
// an extra operand after -get.
INSTANTIATE_TEST_SUITE_P(
    Lines_, NothingWritten,
    ::testing::Values(Refusal{{"-set", "04", "out", "on"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "04", "out", "x"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "04", "out", "2147483648"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "04", "IN"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "04", "out"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "99", "out", "x"}, INVALID_PARAMETERS},
                      Refusal{{"-set", "x", "out", "1"}, "Invalid GPIO pin!"},
                      Refusal{{"-set", "12abc", "out", "0"}, "Invalid GPIO pin!"},
                      Refusal{{"-get", "4294967308"}, "Invalid GPIO pin!"},
                      Refusal{{"-get", "5"}, "Invalid GPIO pin!"},
                      Refusal{{"-get", "12", "13"}, INVALID_PARAMETERS}));

// --- what a set writes stays ---------------------------------------------------------

TEST(EndToEnd, StateCarriesASetIntoLaterRuns)
{
    Temp_Folder folder;
    // Every register 0 at first: pins 11-14 outputs.
    const Lines state{"--state", folder.Path() + "/board.state", "--all-zero"};

    // Each set is written back to the state file and seen by the later runs.
    EXPECT_EQ(Dido(state, {"-set", "04", "out", "1"}).status, 0);
    EXPECT_EQ(Dido(state, {"-set", "12", "out", "1"}).status, 0);
    EXPECT_EQ(Dido(state, {"-set", "01", "in"}).status, 0);

    const Vboard_Result get = Dido(state, {"-get", "04"});
    // Pin 04 was made a high output by the first run.
    EXPECT_EQ(get.out, "GP04 : Output(0)  High(1)\n");
    const Vboard_Result all = Dido(state, {"-all"});
    // The last 48 characters are the two 24-character lines at the end of the report. Pin 01 is
    // now an input, the rest are outputs from --all-zero, and 04 and 12 are high.
    EXPECT_EQ(all.out.substr(all.out.size() - 48), "     In/Out: IOOO OOOO \n"
                                                   "     Level : 0001 0100 \n");
    EXPECT_TRUE(Dumped(all, "2e:7:30=18"));

    // The lower read uses "4" with no leading zero and still names pin 04.
    EXPECT_EQ(Dido(state, {"-set", "04", "out", "0"}).status, 0);
    EXPECT_EQ(Dido(state, {"-get", "4"}).out, "GP04 : Output(0)  Low(0)\n");
}

// --- started with a standard stream closed -------------------------------------------------

struct Closed_Stream_Case {
    // The name of the generated test, the vboard options, the utility's arguments, and which
    // descriptor (0, 1 or 2) is closed before it starts. Then come the expected status, standard
    // output and standard error.
    const char* name;
    Lines options;
    Lines arguments;
    int closed_fd;
    int status;
    std::string out;
    std::string err;
};

class ClosedStream : public ::testing::TestWithParam<Closed_Stream_Case> {};

// What would have gone to the closed stream goes nowhere: not into the lock
// file, which must never take descriptor 1 or 2.
TEST_P(ClosedStream, NothingLandsInTheLockFile)
{
    // Without a mount namespace the test cannot give the utility a /run of its own, so it is
    // skipped, not failed.
    if (!Private_Run_Available()) {
        GTEST_SKIP() << "no mount namespace here for a /run of the test's own";
    }
    const Closed_Stream_Case& c = GetParam();
    Temp_Folder run;
    // The prefix that runs the rest of the command with run.Path() as its /run.
    Lines program = Private_Run(run.Path(), false);
    // The shell closes the chosen descriptor and then execs the utility with $0 as its path and $@
    // as its arguments. For closed_fd 1 this reads exec "$0" "$@" 1>&-.
    const std::string close_it = "exec \"$0\" \"$@\" " + std::to_string(c.closed_fd) + ">&-";
    program.insert(program.end(), {"/bin/sh", "-c", close_it, ZR4_DIDO_PATH});
    program.insert(program.end(), c.arguments.begin(), c.arguments.end());

    const Vboard_Result r = Run_Vboard(c.options, program);

    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    const std::string lock = run.Path() + "/ZR4_DIDO.lock";
    // The lock file must exist in the private folder; otherwise the checks below prove nothing.
    ASSERT_EQ(access(lock.c_str(), F_OK), 0) << "ZR4_DIDO did not use the private /run";
    // If the lock file had taken the closed descriptor, the output meant for it would be in the
    // file, so the file must be empty.
    EXPECT_EQ(Read_File(lock), "");
    EXPECT_TRUE(Dumped(r, "2e:config-mode=no"));
}

// With standard error closed, the refused run still ends with status 3 and its ID line, but its
// message is lost.
INSTANTIATE_TEST_SUITE_P(
    Commands, ClosedStream,
    ::testing::Values(
        Closed_Stream_Case{"GetWithoutStandardOutput", {}, {"-get", "04"}, 1, 0, "", ""},
        Closed_Stream_Case{"AllWithoutStandardOutput", {}, {"-all"}, 1, 0, "", ""},
        Closed_Stream_Case{"RefusedTestWithoutStandardError",
                           {"--refuse-ioperm", "4e"},
                           {"-test"},
                           2,
                           3,
                           "ID(0x2E)= 0000\n",
                           ""},
        Closed_Stream_Case{
            "SetWithoutStandardInput", {}, {"-set", "04", "out", "1"}, 0, 0, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

// --- a lock path that is not a regular file ----------------------------------------------

enum class At_Lock_Path : unsigned char { file, nothing, folder, fifo, link_to_a_file };

struct Lock_Path_Case {
    const char* name;
    At_Lock_Path what; // at ZR4_DIDO.lock in the folder that becomes /run
    std::string err;
};

// Puts the chosen kind of object at ZR4_DIDO.lock inside the folder, failing the test if it
// cannot. For the link case a regular file "target" is made first and the lock path points to it.
void Make(At_Lock_Path what, const std::string& folder)
{
    const std::string path = folder + "/ZR4_DIDO.lock";
    const std::string target = folder + "/target";
    switch (what) {
    case At_Lock_Path::file: Write_File(path, ""); break;
    case At_Lock_Path::nothing: break;
    case At_Lock_Path::folder: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
    case At_Lock_Path::fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case At_Lock_Path::link_to_a_file:
        Write_File(target, "");
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    }
}

class LockPath : public ::testing::TestWithParam<Lock_Path_Case> {};

// The command goes on without the lock, as ever, and says so in one line on
// standard error; its output, ports and registers are those of any run.
TEST_P(LockPath, GoesOnUnserialisedAndSaysSo)
{
    if (!Private_Run_Available()) {
        GTEST_SKIP() << "no mount namespace here for a /run of the test's own";
    }
    const Lock_Path_Case& c = GetParam();
    Temp_Folder run;
    Make(c.what, run.Path());
    // The -get 12 run of the first test, under the private /run holding the chosen object.
    const Lines get = Private_Run(run.Path(), false) + Lines{ZR4_DIDO_PATH, "-get", "12"};
    const Vboard_Result r = Run_Vboard({"--set", "2e:7:ec=20", "--set", "2e:7:ed=20"}, get);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "GP12 : Input(1)  High(1)\n");
    // Standard error is empty for a plain file or nothing, and is the one-line notice for a
    // folder, a fifo or a link. The link counts as not a regular file even though its target is
    // one.
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) + Read_Cycle(0xEC, 0x20) +
                        Read_Cycle(0xED, 0x20) + Lines{RELEASE});

    // A set run as well, so that writes go ahead without the lock too.
    const Lines set =
        Private_Run(run.Path(), false) + Lines{ZR4_DIDO_PATH, "-set", "04", "out", "1"};
    const Vboard_Result w = Run_Vboard({"--set", "2e:7:ec=f8", "--set", "2e:7:ed=28"}, set);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, c.err);
    EXPECT_TRUE(Dumped(w, "2e:7:ec=78"));
    EXPECT_TRUE(Dumped(w, "2e:7:ed=a8"));
}

const char* const NOT_A_REGULAR_FILE =
    "ZR4_DIDO: /run/ZR4_DIDO.lock: not a regular file; going on without the lock\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, LockPath,
    ::testing::Values(Lock_Path_Case{"ALockFile", At_Lock_Path::file, ""},
                      Lock_Path_Case{"Nothing", At_Lock_Path::nothing, ""},
                      Lock_Path_Case{"AFolder", At_Lock_Path::folder, NOT_A_REGULAR_FILE},
                      Lock_Path_Case{"AFifo", At_Lock_Path::fifo, NOT_A_REGULAR_FILE},
                      Lock_Path_Case{"ALinkToAFile", At_Lock_Path::link_to_a_file,
                                     NOT_A_REGULAR_FILE}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the library's example program ------------------------------------------------------

TEST(LibraryExample, ReadsASnapshotAndDrivesTwoOutputsInOneWrite)
{
    // Inputs 11-14 inputs, 11 and 13 high; output 04 high; 02 high.
    const Vboard_Result r =
        Run_Vboard({"--set", "2e:7:ec=78", "--set", "2e:7:ed=d0", "--set", "2e:7:f1=02"},
                   {SNAPSHOT_EXAMPLE_PATH});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "01 GPO1 out 0\n"
                     "02 GPO2 out 1\n"
                     "03 GPO3 out 0\n"
                     "04 GPO4 out 1\n"
                     "11 GPI1 in  1\n"
                     "12 GPI2 in  0\n"
                     "13 GPI3 in  1\n"
                     "14 GPI4 in  0\n"
                     "01 now out 1\n");
    EXPECT_EQ(r.err, "");
    // 01 high and 02 low are bits 2 and 1 of 0xF1: one write, 0x02 -> 0x04.
    const cycles::Accesses both_outputs =
        cycles::Select_Gpio() +
        cycles::Accesses{cycles::W(0x2E, 0xF0), cycles::R(0x2F, 0x00), cycles::W(0x2E, 0xF1),
                         cycles::R(0x2F, 0x02), cycles::W(0x2F, 0x04)} +
        cycles::Exit();
    // A snapshot read comes first. After the write, 0xF0 and 0xF1 are read again, and 0xF1 shows
    // 0x04, which gives the "01 now out 1" line.
    EXPECT_TRACE(r, Lines{GRANT} + Enable_Cycle(0x00, 0x18) +
                        cycles::Snapshot_Cycle(0x78, 0xD0, 0x00, 0x02) + both_outputs +
                        Read_Cycle(0xF0, 0x00) + Read_Cycle(0xF1, 0x04) + Lines{RELEASE});
    EXPECT_TRUE(Dumped(r, "2e:7:f1=04"));
    EXPECT_TRUE(Dumped(r, "2e:config-mode=no"));
}

TEST(LibraryExample, RefusedPermissionIsReportedWithoutAPortAccess)
{
    // When every grant is refused, the example reports one line on standard error, exits 1, and
    // makes no port access after the refused grant.
    const Vboard_Result r = Run_Vboard({"--refuse-ioperm", "all"}, {SNAPSHOT_EXAMPLE_PATH});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("snapshot: ") + "operation not permitted: no permission for the "
                                                 "I/O ports, or a pin that is not an output\n");
    EXPECT_TRACE(r, Lines{REFUSED});
}

// --- pin-level stimulus ---------------------------------------------------------------

struct Pin_Get {
    // The vboard options that set the pin, the pin word given to -get, and the line -get must
    // print.
    Lines options;
    const char* pin;
    std::string out;
};

class PinOption : public ::testing::TestWithParam<Pin_Get> {};

TEST_P(PinOption, IsWhatTheUtilityReads)
{
    // On a failure the utility's standard error is printed with it.
    const Vboard_Result r = Dido(GetParam().options, {"-get", GetParam().pin});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

// Pin numbers work with or without a leading zero in both --pin and -get, and each form gives a
// direction and a level.
INSTANTIATE_TEST_SUITE_P(
    Forms, PinOption,
    ::testing::Values(
        Pin_Get{{"--pin", "11=in:1"}, "11", "GP11 : Input(1)  High(1)\n"},
        Pin_Get{{"--pin", "12=in:0"}, "12", "GP12 : Input(1)  Low(0)\n"},
        Pin_Get{{"--pin", "4=out:1"}, "04", "GP04 : Output(0)  High(1)\n"},
        Pin_Get{{"--pin", "01=out:1"}, "1", "GP01 : Output(0)  High(1)\n"},
        Pin_Get{{"--pin", "03=in:1"}, "03", "GP03 : Input(1)  High(1)\n"},
        Pin_Get{{"--pin", "14=in:1"}, "14", "GP14 : Input(1)  High(1)\n"},
        // PIN=LEVEL keeps the direction --set gave
        Pin_Get{{"--set", "2e:7:ec=20", "--pin", "12=1"}, "12", "GP12 : Input(1)  High(1)\n"},
        // pins come after every --set, and the last --pin counts
        Pin_Get{{"--pin", "2=out:1", "--set", "2e:7:f1=00"}, "02", "GP02 : Output(0)  High(1)\n"},
        Pin_Get{{"--pin", "13=in:1", "--pin", "13=out:0"}, "13", "GP13 : Output(0)  Low(0)\n"}));

// vboard with a state file and no program: the changes are made and
// nothing runs; --show prints what ZR4_DIDO -all prints.
class StateFile : public ::testing::Test {
protected:
    // Runs vboard on the fixture's state file with no program. Any --show output or error comes
    // back in the result.
    Vboard_Result Vboard(Lines arguments)
    {
        arguments.insert(arguments.begin(), {"--state", state});
        return Run_Vboard_Raw(arguments);
    }
    // The utility's -all report of the board held in the state file.
    Vboard_Result All() { return Dido({"--state", state}, {"-all"}); }

    Temp_Folder folder;
    // Declared after folder, so folder is built first and its path exists when this path is made.
    std::string state = folder.Path() + "/board.state";
};

TEST_F(StateFile, ShowPrintsTheUtilitysReport)
{
    // The changes build on one another, and after each one --show must match what -all prints for
    // the same file.
    for (const Lines& change :
         {Lines{"--set", "2e:7:f0=00"}, Lines{"--pin", "1=in:1", "--pin", "12=out:1"},
          Lines{"--pin", "4=out:1", "--pin", "11=in:0", "--pin", "14=in:1"},
          Lines{"--set", "2e:7:ec=ff", "--set", "2e:7:ed=ff", "--set", "2e:7:f0=ff", "--set",
                "2e:7:f1=ff"}}) {
        const Vboard_Result set = Vboard(change);
        EXPECT_EQ(set.status, 0) << set.err;
        EXPECT_EQ(set.out, "");
        const Vboard_Result show = Vboard({"--show"});
        EXPECT_EQ(show.status, 0);
        EXPECT_EQ(show.err, "");
        // The second word of the change names the step that failed.
        EXPECT_EQ(show.out, All().out) << change[1];
    }
}

TEST_F(StateFile, ShowWithAProgramPrintsAfterIt)
{
    // Pins 12-14 outputs, as on a board with every register 0.
    const Vboard_Result r =
        Run_Vboard_Raw({"--state", state, "--all-zero", "--pin", "11=in:1", "--show", "--",
                        ZR4_DIDO_PATH, "-set", "04", "out", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, All().out);
    // The report shows the program's write (04 high) and the --pin change (11 an input, high).
    EXPECT_NE(r.out.find("     In/Out: OOOO IOOO \n     Level : 0001 1000 \n"), std::string::npos)
        << r.out;
}

TEST_F(StateFile, FlipsAnInputAProgramWatches)
{
    // The program under one vboard waits (five seconds at most) for input 11
    // to go high; another vboard on the same state file makes it so.
    const std::string watch = "i=0; while [ $i -lt 250 ]; do "
                              "  \"$0\" -get 11 | grep -q 'High' && exit 0; "
                              "  [ $i -eq 0 ] && echo > ready; i=$((i + 1)); sleep 0.02; "
                              "done; exit 1";
    // Pin 11 starts as a low input, so the watcher's first reading is Low.
    ASSERT_EQ(Vboard({"--pin", "11=in:0"}).status, 0);
    const pid_t watcher = Start_Vboard(
        {"--state", state, "--", "/bin/sh", "-c", watch, ZR4_DIDO_PATH}, folder.Path());
    // Waits up to 500 × 10 ms for the ready file before flipping the pin.
    for (int i = 0; i < 500 && access((folder.Path() + "/ready").c_str(), F_OK) != 0; ++i) {
        usleep(10000);
    }
    const Vboard_Result flip = Vboard({"--pin", "11=1"});
    EXPECT_EQ(flip.status, 0) << flip.err;
    // The watcher exits 0 only if it saw the level change made by the second vboard.
    EXPECT_EQ(Wait_Status(watcher, 10.0), 0);
}

// An input's level is the wire the outside drives, not a register bit: a
// program that writes the data register (as -set 11 in must) sets only the
// latch, which the pin drives once it is made an output.
TEST_F(StateFile, InputsReadTheirWiresAndOutputsTheirLatches)
{
    // An outside change made through vboard (or nothing), a utility command (or nothing), and the
    // -get 11 line expected after them.
    struct Step {
        Lines vboard; // changes from outside, or empty
        Lines dido;   // a ZR4_DIDO command, or empty
        const char* get11;
    };
    // -set 11 out writes the latch that the pin then drives. -set 11 in hands the pin back to its
    // wire, which keeps the last level vboard drove: High in the first steps, then Low after --pin
    // 11=0.
    const Step steps[] = {
        {{"--pin", "11=in:1"}, {}, "GP11 : Input(1)  High(1)\n"},
        {{}, {"-set", "11", "in"}, "GP11 : Input(1)  High(1)\n"},
        {{}, {"-set", "11", "out", "0"}, "GP11 : Output(0)  Low(0)\n"},
        {{}, {"-set", "11", "in"}, "GP11 : Input(1)  High(1)\n"},
        {{"--pin", "11=0"}, {}, "GP11 : Input(1)  Low(0)\n"},
        {{}, {"-set", "11", "out", "1"}, "GP11 : Output(0)  High(1)\n"},
        {{}, {"-set", "11", "in"}, "GP11 : Input(1)  Low(0)\n"},
    };
    for (const Step& step : steps) {
        if (!step.vboard.empty()) {
            ASSERT_EQ(Vboard(step.vboard).status, 0);
        }
        if (!step.dido.empty()) {
            ASSERT_EQ(Dido({"--state", state}, step.dido).status, 0) << step.dido[2];
        }
        EXPECT_EQ(Dido({"--state", state}, {"-get", "11"}).out, step.get11)
            << Join(step.vboard) << Join(step.dido);
    }
    // -set 11 in wrote data bit 0: latch low, wire still as driven.
    ASSERT_EQ(Vboard({"--pin", "11=1"}).status, 0);
    ASSERT_EQ(Dido({"--state", state}, {"-set", "11", "in"}).status, 0);
    const Vboard_Result show = Vboard({"--show-wires"});
    EXPECT_EQ(show.status, 0);
    // The level follows the wire (pin 11 high) while the latch holds 0 in every bit.
    EXPECT_NE(show.out.find("     In/Out: OOOO IIII \n     Level : 0000 1000 \n"
                            "     Wire  : 0000 1000 \n     Latch : 0000 0000 \n"),
              std::string::npos)
        << show.out;
    const Vboard_Result dumped = Dido({"--state", state}, {"-get", "11"});
    // Bit 0x40 of the wire record is pin 11, which is still high.
    EXPECT_TRUE(Dumped(dumped, "2e:7:ed:wires=40")) << Join(dumped.dump);
}

// A new board is what the firmware leaves: 01-04 outputs driving low,
// 11-14 inputs whose wires are low; --all-zero gives every register 0.
TEST_F(StateFile, ANewBoardIsAsTheFirmwareLeavesIt)
{
    // No state file exists yet, so -all reads the firmware's values, including 0xEC = 0x78.
    const Vboard_Result fresh = All();
    EXPECT_NE(fresh.out.find("     In/Out: OOOO IIII \n     Level : 0000 0000 \n"),
              std::string::npos)
        << fresh.out;
    EXPECT_TRUE(Dumped(fresh, "2e:7:ec=78")) << Join(fresh.dump);

    // With every register 0, all eight pins read as low outputs.
    const Vboard_Result zero = Dido({"--all-zero"}, {"-all"});
    EXPECT_NE(zero.out.find("     In/Out: OOOO OOOO \n     Level : 0000 0000 \n"),
              std::string::npos)
        << zero.out;
    // Only what -all itself writes: the device select and the group enable.
    EXPECT_EQ(zero.dump,
              (Lines{"2e:g:07=07", "2e:7:30=18", "2e:config-mode=no", "4e:config-mode=no"}));
    // An existing state file keeps what it holds.
    ASSERT_EQ(Vboard({"--all-zero", "--pin", "12=out:1"}).status, 0);
    EXPECT_NE(All().out.find("     In/Out: OOOO IOII \n     Level : 0000 0100 \n"),
              std::string::npos);
}

TEST_F(StateFile, BadPinChangesNothing)
{
    // The baseline is written once, and each bad run below must leave the file exactly like this.
    ASSERT_EQ(Vboard({"--set", "2e:7:ec=0f"}).status, 0);
    const std::string before = Read_File(state);
    // The bad forms are: 15 and 0, which are not pins; level 2; a missing level; a word for a
    // level; and no "=" at all. Each is tried alone and again with a program after it.
    for (const char* bad : {"15=1", "11=2", "11=in", "11=high", "x", "0=0"}) {
        for (bool with_program : {false, true}) {
            // Valid changes come before and after the bad one, so applying only part of the list
            // would show in the file.
            Lines arguments{"--set", "2e:7:ec=ff", "--pin", "4=out:1",
                            "--pin", bad,          "--pin", "12=in:1"};
            if (with_program) {
                arguments.insert(arguments.end(), {"--", "/bin/true"});
            }
            const Vboard_Result r = Vboard(arguments);
            // Status 125, nothing on standard output, a single line on standard error naming the
            // bad option, and the state file the same byte for byte.
            EXPECT_EQ(r.status, 125) << bad;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err.rfind(std::string("vboard: --pin ") + bad + ": ", 0), 0U) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(Read_File(state), before) << bad;
        }
    }
}

// A wave is kept in the state file and read at the instant of each access,
// by every vboard on the file: 0.1 Hz with 99 % high is high for 9.9 s from
// the start; 1 Hz with 1 % high and one period is low 10 ms after it.
TEST_F(StateFile, AWaveIsWhatEveryVboardOnTheFileReads)
{
    // The wave is frequency:periods:percent high. At 0.1 Hz the period is 10 s, and at 99 % high
    // the pin stays high for 9.9 s from the start.
    ASSERT_EQ(Vboard({"--pin", "11=in:0", "--wave", "11=0.1:1:99"}).status, 0);
    // A second vboard reads pin 11 twice while this process reads it once. The relative files
    // first and second land in folder.Path().
    const pid_t reader =
        Start_Vboard({"--state", state, "--", "/bin/sh", "-c",
                      "\"$0\" -get 11 > first; \"$0\" -get 11 > second", ZR4_DIDO_PATH},
                     folder.Path());
    EXPECT_EQ(Dido({"--state", state}, {"-get", "11"}).out, "GP11 : Input(1)  High(1)\n");
    ASSERT_EQ(Wait_Status(reader, 10.0), 0);
    EXPECT_EQ(Read_File(folder.Path() + "/first"), "GP11 : Input(1)  High(1)\n");
    EXPECT_EQ(Read_File(folder.Path() + "/second"), "GP11 : Input(1)  High(1)\n");
    const Vboard_Result high = Vboard({"--show-wires"});
    EXPECT_NE(high.out.find("     Wire  : 0000 1000 \n     Latch : 0000 0000 \n"
                            "     Wave 11 : 0.1 Hz, 99 % high, 1 period, 1 begun\n"),
              std::string::npos)
        << high.out;

    // At 1 Hz with 1 % high, the pin is high for 10 ms and then low. After a 20 ms sleep it must
    // read Low.
    ASSERT_EQ(Vboard({"--wave", "11=1:1:1"}).status, 0);
    usleep(20000);
    EXPECT_EQ(Dido({"--state", state}, {"-get", "11"}).out, "GP11 : Input(1)  Low(0)\n");
    const Vboard_Result low = Vboard({"--show-wires"});
    // Only the start of the wave line is matched; its end is not compared.
    EXPECT_NE(low.out.find("     Wire  : 0000 0000 \n     Latch : 0000 0000 \n"
                           "     Wave 11 : 1 Hz, 1 % high, 1 period, "),
              std::string::npos)
        << low.out;
}

TEST_F(StateFile, PinEndsAWave)
{
    // The wave on 11 is ended by --pin, while the wave on 12 keeps its defaults of 50 % high until
    // it is changed.
    ASSERT_EQ(Vboard({"--pin", "11=in:0", "--wave", "11=0.1:1:99", "--wave", "12=0.1"}).status, 0);
    ASSERT_EQ(Vboard({"--pin", "11=0"}).status, 0);
    EXPECT_EQ(Dido({"--state", state}, {"-get", "11"}).out, "GP11 : Input(1)  Low(0)\n");
    const Vboard_Result show = Vboard({"--show-wires"});
    EXPECT_EQ(show.out.find("Wave 11"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("     Wave 12 : 0.1 Hz, 50 % high, until changed\n"), std::string::npos)
        << show.out;
}

TEST_F(StateFile, BadWaveChangesNothing)
{
    // A wave on 12 is the baseline, and each rejected run must leave it in the file.
    ASSERT_EQ(Vboard({"--wave", "12=5"}).status, 0);
    const std::string before = Read_File(state);
    // The rejected values are: frequency 0, negative or 10001; zero periods; 0 % or 100 % high;
    // pin 15; and no "=" at all.
    for (const char* bad :
         {"11=0", "11=-1", "11=10001", "11=5:0", "11=5:1:0", "11=5:1:100", "15=5", "11"}) {
        // A valid --wave before and a valid --pin after the bad one show that nothing is applied
        // when one option fails.
        const Vboard_Result r = Vboard({"--wave", "11=1", "--wave", bad, "--pin", "12=1"});
        EXPECT_EQ(r.status, 125) << bad;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(std::string("vboard: --wave ") + bad + ": ", 0), 0U) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(Read_File(state), before) << bad;
    }
}

} // namespace
