// vboard itself: permission bookkeeping, faults, signals, statuses and its
// own errors, with a probe program that performs the port operations.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cycles.h"
#include "vboard_runner.h"

namespace {

using Lines = std::vector<std::string>;

Vboard_Result Probe(const Lines& options, const Lines& ops)
{
    Lines program{VBOARD_PROBE_PATH};
    program.insert(program.end(), ops.begin(), ops.end());
    return Run_Vboard(options, program);
}

TEST(Vboard, GrantedPortsReachTheModel)
{
    const Vboard_Result r =
        Probe({"--set", "2e:g:20=b4"},
              {"ioperm", "2e", "2",  "1",  "out", "2e",  "87", "out", "2e", "87",
               "out",    "2e", "20", "in", "2f",  "out", "2e", "aa",  "in", "2f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ioperm=0\nin=b4\nin=ff\n");
    const Lines trace{"ioperm(0x2e, 2, 1) = 0", "out 0x2e 0x87", "out 0x2e 0x87", "out 0x2e 0x20",
                      "in 0x2f 0xb4",           "out 0x2e 0xaa", "in 0x2f 0xff"};
    EXPECT_EQ(r.trace, trace);
}

// The library's levels-only read under vboard reads what the wires and the
// output latches say, as the snapshot does, in one session of 9 accesses.
struct Levels_Case {
    const char* name;
    Lines pins;          // --pin options
    std::string out;     // what the probe prints: levels, then the snapshot
    std::uint8_t ed, f1; // the data registers as the session reads them
};

class LevelsRead : public ::testing::TestWithParam<Levels_Case> {};

TEST_P(LevelsRead, ReadsTheWiresInNineAccesses)
{
    const Levels_Case c = GetParam();
    Lines options;
    for (const std::string& pin : c.pins) {
        options.insert(options.end(), {"--pin", pin});
    }
    const Vboard_Result r = Probe(options, {"levels"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The grant and the open's group enable (9 accesses) come first.
    ASSERT_GE(r.trace.size(), 19U);
    const Lines session(r.trace.begin() + 10, r.trace.begin() + 19);
    EXPECT_EQ(session, cycles::Trace_Lines(cycles::Levels_Cycle(c.ed, c.f1)));
}

INSTANTIATE_TEST_SUITE_P(
    Wires, LevelsRead,
    ::testing::Values(Levels_Case{"NewBoard", {}, "levels=00 snapshot=f0/00\n", 0x00, 0x00},
                      Levels_Case{
                          "InputsHigh", {"11=1", "13=1"}, "levels=50 snapshot=f0/50\n", 0x50, 0x00},
                      Levels_Case{"OutputsAndAnInputHigh",
                                  {"02=out:1", "04=out:1", "14=1"},
                                  "levels=8a snapshot=f0/8a\n",
                                  0x88,
                                  0x02},
                      Levels_Case{"DirectionsSwapped",
                                  {"01=in:1", "12=out:1"},
                                  "levels=21 snapshot=d1/21\n",
                                  0x20,
                                  0x04}),
    [](const auto& p) { return std::string(p.param.name); });

struct Fault_Case {
    const char* name;
    Lines options;
    Lines ops;
    std::string violation;
};

class AccessWithoutPermission : public ::testing::TestWithParam<Fault_Case> {};

TEST_P(AccessWithoutPermission, IsDeliveredAsSegmentationFault)
{
    Lines options = GetParam().options;
    options.emplace_back("--all-zero"); // so that the dump shows any register written
    const Vboard_Result r = Probe(options, GetParam().ops);
    EXPECT_EQ(r.status, 128 + 11);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), GetParam().violation);
    EXPECT_EQ(r.dump[0], "2e:config-mode=no"); // nothing reached the model
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessWithoutPermission,
                         ::testing::Values(Fault_Case{"never_granted",
                                                      {},
                                                      {"out", "2e", "87"},
                                                      "violation: out 0x2e without permission"},
                                           Fault_Case{"dropped",
                                                      {},
                                                      {"ioperm", "2e", "2", "1", "ioperm", "2e",
                                                       "2", "0", "in", "2f"},
                                                      "violation: in 0x2f without permission"},
                                           Fault_Case{"other_port",
                                                      {},
                                                      {"ioperm", "2e", "1", "1", "in", "2f"},
                                                      "violation: in 0x2f without permission"},
                                           Fault_Case{"refused",
                                                      {"--refuse-ioperm", "all"},
                                                      {"ioperm", "2e", "2", "1", "out", "2e", "87"},
                                                      "violation: out 0x2e without permission"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Vboard, RefusedIopermIsNotGranted)
{
    const Vboard_Result r =
        Probe({"--refuse-ioperm", "2f"}, {"ioperm", "2e", "2", "1", "ioperm", "4e", "2", "1"});
    EXPECT_EQ(r.out, "ioperm=-1\nioperm=0\n");
    const Lines trace{"ioperm(0x2e, 2, 1) = -1 EPERM", "ioperm(0x4e, 2, 1) = 0"};
    EXPECT_EQ(r.trace, trace);
}

TEST(Vboard, IoplToRaiseIsRefusedAndBadRangesAreInvalid)
{
    const Vboard_Result r =
        Probe({}, {"iopl", "3", "ioperm", "ffff", "2", "1", "ioperm", "2e", "0", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "iopl=-1\nioperm=-1\nioperm=-1\n");
    const Lines trace{"iopl(3) = -1 EPERM", "ioperm(0xffff, 2, 1) = -1 EINVAL",
                      "ioperm(0x2e, 0, 1) = -1 EINVAL"};
    EXPECT_EQ(r.trace, trace);
}

// The kernel refuses only turning permission on: a drop always succeeds.
class DropUnder : public ::testing::TestWithParam<const char*> {};

TEST_P(DropUnder, IsNeverRefused)
{
    const Vboard_Result r = Probe({"--refuse-ioperm", GetParam()}, {"ioperm", "2e", "2", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ioperm=0\n");
    EXPECT_EQ(r.trace, Lines{"ioperm(0x2e, 2, 0) = 0"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, DropUnder, ::testing::Values("all", "2e", "2f"));

// As the kernel has them: iopl(0) changes nothing and succeeds (vboard
// never raises the level), a level above 3 is invalid; ioperm's third
// argument is an int, so only the low 32 bits of its register count.
TEST(Vboard, PortCallsTakeTheirArgumentsAsTheKernelDoes)
{
    const Vboard_Result r =
        Probe({}, {"iopl", "0",         "iopl",     "4",  "ioperm64", "2e",
                   "2",    "100000000", "ioperm64", "2e", "2",        "100000001",
                   "in",   "2f",        "ioperm64", "2e", "2",        "7fffffff00000000",
                   "in",   "2f"});
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_EQ(r.out, "iopl=0\niopl=-1\nioperm=0 0\nioperm=0 0\nin=ff\nioperm=0 0\n");
    const Lines trace{"iopl(0) = 0",
                      "iopl(4) = -1 EINVAL",
                      "ioperm(0x2e, 2, 0) = 0",
                      "ioperm(0x2e, 2, 1) = 0",
                      "in 0x2f 0xff",
                      "ioperm(0x2e, 2, 0) = 0",
                      "violation: in 0x2f without permission"};
    EXPECT_EQ(r.trace, trace);
}

// The x32 system call number of ioperm is ioperm: answered as such where
// the kernel runs x32 code, and refused with ENOSYS where it does not.
TEST(Vboard, X32IopermIsIoperm)
{
    constexpr long X32_SYSCALL_BIT = 0x40000000;
    const bool x32 = syscall(X32_SYSCALL_BIT | SYS_getpid) > 0;
    const Vboard_Result r = Probe({}, {"x32-ioperm", "2e", "2", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, x32 ? "ioperm=0 0\n" : "ioperm=-1 ENOSYS\n");
    EXPECT_EQ(r.trace, Lines{x32 ? "ioperm(0x2e, 2, 1) = 0" : "ioperm(0x2e, 2, 1) = -1 ENOSYS"});
}

TEST(Vboard, ForkedChildInheritsPermission)
{
    const Vboard_Result r =
        Probe({}, {"ioperm", "80", "1", "1", "fork", "in", "80", "out", "80", "1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ioperm=0\nin=ff\n");
    const Lines trace{"ioperm(0x80, 1, 1) = 0", "in 0x80 0xff", "out 0x80 0x01"};
    EXPECT_EQ(r.trace, trace);
}

// --- instructions as the processor takes them ------------------------------------

// The probe's operations that ask for the ports 0x2E to 0x80, enter
// configuration mode at 0x2E and select register 0x20 (the chip
// identification, set to b4).
Lines Select_Id(Lines more)
{
    Lines ops{"ioperm", "2e", "83", "1", "out", "2e", "87", "out", "2e", "87", "out", "2e", "20"};
    ops.insert(ops.end(), more.begin(), more.end());
    return ops;
}

// The probe's destination buffer, as it prints it, with `count` bytes b4
// from byte `first` on and zeros elsewhere.
std::string Dst(int first, int count)
{
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        hex += i >= first && i < first + count ? "b4" : "00";
    }
    return hex;
}

const std::string NO_DST = Dst(0, 0);

struct Code_Case {
    const char* name;
    const char* code; // machine code run by the probe
    const char* port;
    const char* value; // al
    const char* count; // rcx
    std::string out;   // what the probe prints about it
    Lines trace;       // the trace after Select_Id's
};

class Instruction : public ::testing::TestWithParam<Code_Case> {};

TEST_P(Instruction, IsCarriedOutAsNatively)
{
    const Code_Case c = GetParam();
    const Vboard_Result r =
        Probe({"--set", "2e:g:20=b4"}, Select_Id({"code", c.code, c.port, c.value, c.count}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ioperm=0\n" + c.out + "\n");
    ASSERT_GE(r.trace.size(), 4U);
    EXPECT_EQ(Lines(r.trace.begin() + 4, r.trace.end()), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, Instruction,
                         ::testing::Values(
                             // Segment overrides change nothing for IN and OUT.
                             Code_Case{"ds_in",
                                       "3eec",
                                       "2f",
                                       "0",
                                       "0",
                                       "regs al=b4 rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                       {"in 0x2f 0xb4"}},
                             Code_Case{"fs_gs_in_imm",
                                       "6465e42f",
                                       "0",
                                       "0",
                                       "0",
                                       "regs al=b4 rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                       {"in 0x2f 0xb4"}},
                             Code_Case{"all_overrides_out",
                                       "262e363e6465ee",
                                       "2e",
                                       "aa",
                                       "0",
                                       "regs al=aa rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                       {"out 0x2e 0xaa"}},
                             // The operand size prefix does not widen the byte forms.
                             Code_Case{"operand_size_byte_in",
                                       "66ec",
                                       "2f",
                                       "0",
                                       "0",
                                       "regs al=b4 rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                       {"in 0x2f 0xb4"}},
                             // Fourteen prefixes: fifteen bytes, the longest instruction there is.
                             Code_Case{"longest",
                                       "3e3e3e3e3e3e3e3e3e3e3e3e3e3eec",
                                       "2f",
                                       "0",
                                       "0",
                                       "regs al=b4 rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                       {"in 0x2f 0xb4"}}),
                         [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(
    StringIo, Instruction,
    ::testing::Values(Code_Case{"rep_outsb",
                                "f36e",
                                "80",
                                "0",
                                "3",
                                "regs al=00 rcx=0 rsi=+3 rdi=+0 dst=" + NO_DST,
                                {"out 0x80 0x80", "out 0x80 0x81", "out 0x80 0x82"}},
                      Code_Case{"rep_outsb_backwards",
                                "fdf36efc",
                                "80",
                                "0",
                                "3",
                                "regs al=00 rcx=0 rsi=-3 rdi=+0 dst=" + NO_DST,
                                {"out 0x80 0x80", "out 0x80 0x7f", "out 0x80 0x7e"}},
                      Code_Case{"rep_insb",
                                "f36c",
                                "2f",
                                "0",
                                "3",
                                "regs al=00 rcx=0 rsi=+0 rdi=+3 dst=" + Dst(16, 3),
                                {"in 0x2f 0xb4", "in 0x2f 0xb4", "in 0x2f 0xb4"}},
                      Code_Case{"rep_insb_backwards",
                                "fdf36cfc",
                                "2f",
                                "0",
                                "2",
                                "regs al=00 rcx=0 rsi=+0 rdi=-2 dst=" + Dst(15, 2),
                                {"in 0x2f 0xb4", "in 0x2f 0xb4"}},
                      Code_Case{"insb_without_rep",
                                "6c",
                                "2f",
                                "0",
                                "5",
                                "regs al=00 rcx=5 rsi=+0 rdi=+1 dst=" + Dst(16, 1),
                                {"in 0x2f 0xb4"}},
                      Code_Case{"ds_outsb",
                                "3e6e",
                                "80",
                                "0",
                                "0",
                                "regs al=00 rcx=0 rsi=+1 rdi=+0 dst=" + NO_DST,
                                {"out 0x80 0x80"}},
                      Code_Case{"rep_with_nothing_to_do",
                                "f36c",
                                "2f",
                                "0",
                                "0",
                                "regs al=00 rcx=0 rsi=+0 rdi=+0 dst=" + NO_DST,
                                {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Instruction, AtTheEndOfTheLastExecutablePage)
{
    // Natively the IN is carried out and only the next fetch faults.
    for (const char* code : {"ec", "e42f", "3eec"}) {
        const Vboard_Result r =
            Probe({"--set", "2e:g:20=b4"}, Select_Id({"code-at-end", code, "2f", "0", "0"}));
        EXPECT_EQ(r.status, 0) << code;
        EXPECT_EQ(r.out, "ioperm=0\nSIGSEGV MAPERR at code end al=b4 rcx=0 rsi=+0 rdi=+0 dst=" +
                             NO_DST + "\n")
            << code;
        EXPECT_EQ(r.trace.back(), "in 0x2f 0xb4") << code;
    }
}

TEST(Instruction, StringInputIntoReadOnlyMemoryFaultsWhereNatively)
{
    // rdi starts 16 bytes before a read-only page: 16 bytes go in, then the
    // store faults with rcx and rdi telling how far it got.
    const Vboard_Result r =
        Probe({"--set", "2e:g:20=b4"}, Select_Id({"code", "f36c", "2f", "0", "20"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ioperm=0\nSIGSEGV ACCERR at dst+32 al=00 rcx=4 rsi=+0 rdi=+16 dst=" +
                         Dst(16, 16) + "\n");
    EXPECT_EQ(std::count(r.trace.begin(), r.trace.end(), "in 0x2f 0xb4"), 16);
}

TEST(Instruction, LongStringOutputIsDoneInPieces)
{
    // More bytes than vboard carries out at one fault: the instruction
    // faults again for the rest, and nothing is lost or repeated.
    const Vboard_Result r =
        Probe({}, {"ioperm", "80", "1", "1", "code", "f36e", "80", "0", "5000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ioperm=0\nregs al=00 rcx=0 rsi=+5000 rdi=+0 dst=" + NO_DST + "\n");
    // The source holds 80, 81, ... 8f and zeros after them.
    Lines expected{"ioperm(0x80, 1, 1) = 0"};
    for (int i = 0; i < 5000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "out 0x80 0x%02x", i < 16 ? 0x80 + i : 0);
        expected.emplace_back(line);
    }
    EXPECT_EQ(r.trace, expected);
}

TEST(Instruction, StringOutputWithoutPermissionIsAViolation)
{
    const Vboard_Result r = Probe({}, {"ioperm", "2e", "2", "1", "code", "f36e", "80", "0", "3"});
    EXPECT_EQ(r.status, 128 + SIGSEGV);
    EXPECT_EQ(r.trace.back(), "violation: outsb 0x80 without permission");
}

class ExecFromThread : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

// The kernel keeps the port permission of the thread that calls execve,
// which becomes the new program's only thread.
TEST_P(ExecFromThread, KeepsThatThreadsPermission)
{
    const auto [who, kept] = GetParam();
    const Vboard_Result r = Probe({}, {"thread-exec", who, "2e", "2", "in", "2f"});
    if (kept) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "ioperm=0\nin=ff\n");
        EXPECT_EQ(r.trace, Lines({"ioperm(0x2e, 2, 1) = 0", "in 0x2f 0xff"}));
    } else {
        EXPECT_EQ(r.status, 128 + SIGSEGV);
        EXPECT_EQ(r.out, "ioperm=0\n");
        EXPECT_EQ(r.trace,
                  Lines({"ioperm(0x2e, 2, 1) = 0", "violation: in 0x2f without permission"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Askers, ExecFromThread,
                         ::testing::Values(std::pair{"thread", true}, std::pair{"leader", false}),
                         [](const auto& p) { return std::string(p.param.first); });

struct Status_Case {
    const char* name;
    Lines ops;
    int status;
};

class ProgramStatus : public ::testing::TestWithParam<Status_Case> {};

TEST_P(ProgramStatus, PassesThrough)
{
    EXPECT_EQ(Probe({}, GetParam().ops).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramStatus,
                         ::testing::Values(Status_Case{"exit0", {"exit", "0"}, 0},
                                           Status_Case{"exit42", {"exit", "42"}, 42},
                                           Status_Case{"crash", {"crash"}, 128 + 11},
                                           Status_Case{"terminated", {"kill", "15"}, 128 + 15},
                                           Status_Case{"killed", {"kill", "9"}, 128 + 9},
                                           Status_Case{"aborted", {"kill", "6"}, 128 + 6},
                                           Status_Case{"child_crash", {"fork", "crash"}, 128 + 11}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Vboard, HandledSignalReachesTheProgram)
{
    // The shell's trap runs, so SIGUSR1 was delivered rather than swallowed.
    const Vboard_Result r = Run_Vboard(
        {}, {"/bin/sh", "-c", "trap 'echo caught; exit 5' USR1; kill -USR1 $$; sleep 5"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "caught\n");
}

// --- job control ------------------------------------------------------------------

TEST(JobControl, ShellJobsEndWithTheirOwnStatus)
{
    // A shell with job control waits for its jobs with WUNTRACED: a stop
    // that reached the job (the attach stop of a new tracee, say) would show
    // as 147 instead of 0.
    const Vboard_Result r = Run_Vboard(
        {}, {"/bin/bash", "-c", "set -m; for i in $(seq 20); do /bin/true; echo $?; done"});
    EXPECT_EQ(r.status, 0);
    std::string zeros;
    for (int i = 0; i < 20; ++i) {
        zeros += "0\n";
    }
    EXPECT_EQ(r.out, zeros);
}

class StopSignal : public ::testing::TestWithParam<std::pair<const char*, int>> {};

// The job is stopped while its shell sleeps, so it prints "late" only after
// SIGCONT: this is the order a native run gives. A job that went on running
// while its shell saw it stopped would print "late" first.
TEST_P(StopSignal, StopsTheJobUntilSigcont)
{
    const auto [name, status] = GetParam();
    const std::string script =
        std::string("set -m; (sleep 0.5; echo late) & p=$!; kill -") + name +
        " -$p; wait $p; echo \"wait:$?\"; sleep 1.2; echo \"after sleep:$?\"; "
        "kill -CONT -$p; wait $p; echo \"end:$?\"";
    const Vboard_Result r = Run_Vboard({}, {"/bin/bash", "-c", script});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wait:" + std::to_string(status) + "\nafter sleep:0\nlate\nend:0\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal,
                         ::testing::Values(std::pair{"STOP", 128 + 19},
                                           std::pair{"TSTP", 128 + 20}),
                         [](const auto& p) { return std::string(p.param.first); });

// --- the program never outlives vboard ---------------------------------------------

// Makes this process the reaper of its orphaned descendants while it lives,
// so that what vboard leaves behind when it is killed can be found.
class Orphan_Reaper {
public:
    Orphan_Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }
    ~Orphan_Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0); }
    Orphan_Reaper(const Orphan_Reaper&) = delete;
    Orphan_Reaper& operator=(const Orphan_Reaper&) = delete;

    // Reaps the children that end within `seconds`; kills and reaps the
    // others and returns how many there were.
    static int Survivors(double seconds)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t pid = waitpid(-1, nullptr, WNOHANG | __WALL);
            if (pid < 0) {
                return 0; // no child left
            }
            if (pid == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        int survivors = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string status = Read_File(entry.path() / "status");
            if (status.find("\nPPid:\t" + std::to_string(getpid()) + "\n") != std::string::npos) {
                kill(std::stoi(name), SIGKILL);
                ++survivors;
            }
        }
        while (waitpid(-1, nullptr, __WALL) > 0) {
        }
        return survivors;
    }
};

TEST(Stranding, KilledVboardTakesItsProgramAlong)
{
    Orphan_Reaper reaper;
    Temp_Folder folder;
    // SIGKILL at moments spread over vboard's start, the program's included.
    for (int i = 0; i < 200; ++i) {
        const pid_t vboard = Start_Vboard({"--", "/bin/sleep", "30"}, folder.Path());
        std::this_thread::sleep_for(std::chrono::microseconds(i % 25 * 80));
        kill(vboard, SIGKILL);
        waitpid(vboard, nullptr, 0);
    }
    EXPECT_EQ(Orphan_Reaper::Survivors(5.0), 0);
}

TEST(EarlySignal, EndsWithTheSignalsStatus)
{
    // SIGTERM at moments spread over vboard's start: whether it meets vboard
    // itself, the program before its exec or the program after it, it ends
    // them all, and the status is the signal's.
    Orphan_Reaper reaper;
    Temp_Folder folder;
    std::vector<int> statuses;
    for (int i = 0; i < 100; ++i) {
        const pid_t vboard = Start_Vboard({"--", "/bin/sleep", "30"}, folder.Path());
        std::this_thread::sleep_for(std::chrono::microseconds(i % 25 * 80));
        kill(vboard, SIGTERM);
        int status = Wait_Status(vboard, 10.0);
        if (status < 0) {
            kill(vboard, SIGKILL);
            status = Wait_Status(vboard, 10.0);
        }
        statuses.push_back(status);
    }
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 128 + SIGTERM));
    EXPECT_EQ(Orphan_Reaper::Survivors(5.0), 0);
}

// --- descendants and signals sent to vboard ------------------------------------------

// Waits at most five seconds for `path` to exist.
bool Appears(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        if (access(path.c_str(), F_OK) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Descendants, DetachedDaemonIsServedAfterTheProgramEnds)
{
    // The program starts a daemon in a session of its own and ends at once;
    // the daemon then uses the ports it was granted.
    Temp_Folder folder;
    const std::string script = std::string(
        "setsid sh -c 'sleep 0.3; exec \"$0\" out 2e 87 out 2e 87 out 2e 20 in 2f' \"$0\" "
        ">daemon.out </dev/null & exit 3");
    const Vboard_Result r = Run_Vboard({"--set", "2e:g:20=b4"},
                                       {VBOARD_PROBE_PATH, "ioperm", "2e", "2", "1", "exec",
                                        "/bin/sh", "-c", script, VBOARD_PROBE_PATH},
                                       folder.Path());
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(Read_File(folder.Path() + "/daemon.out"), "in=b4\n");
    ASSERT_FALSE(r.trace.empty());
    EXPECT_EQ(r.trace.back(), "in 0x2f 0xb4");
}

TEST(Descendants, ChildOfAProcessKilledWhileForkingRuns)
{
    // A process killed in the middle of a fork never reports the fork, but
    // its child lives on: vboard must let it run rather than wait for the
    // report forever.
    const char* const script = "p=''; for j in 1 2 3 4; do (while :; do /bin/true; done) & "
                               "p=\"$p $!\"; done; sleep 0.2; kill -9 $p; wait; echo done";
    Orphan_Reaper reaper;
    for (int run = 0; run < 10; ++run) {
        Temp_Folder folder;
        const pid_t vboard = Start_Vboard({"--", "/bin/sh", "-c", script}, folder.Path());
        const int status = Wait_Status(vboard, 10.0);
        if (status < 0) {
            kill(vboard, SIGKILL);
            Wait_Status(vboard, 5.0);
        }
        ASSERT_EQ(status, 0) << "run " << run;
        EXPECT_EQ(Read_File(folder.Path() + "/stdout"), "done\n");
    }
    EXPECT_EQ(Orphan_Reaper::Survivors(5.0), 0);
}

struct Forward_Case {
    const char* name;
    int signal;
    const char* script; // makes the file "ready" once everything runs
    int status;
};

class ForwardedSignal : public ::testing::TestWithParam<Forward_Case> {};

// A signal sent to vboard reaches every process it still traces, the main
// program's descendants after it ended included; vboard then ends with the
// main program's status.
TEST_P(ForwardedSignal, ReachesEveryRemainingTracee)
{
    const Forward_Case c = GetParam();
    Orphan_Reaper reaper;
    Temp_Folder folder;
    const pid_t vboard = Start_Vboard({"--", "/bin/bash", "-c", c.script}, folder.Path());
    ASSERT_TRUE(Appears(folder.Path() + "/ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the sleeps have started
    kill(vboard, c.signal);
    int status = Wait_Status(vboard, 5.0);
    if (status < 0) {
        kill(vboard, SIGKILL);
        Wait_Status(vboard, 5.0);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(Orphan_Reaper::Survivors(5.0), 0);
}

// With job control the background jobs keep SIGINT.
const char* const DAEMON = "set -m; sleep 30 & sleep 31 & echo > ready; exit 3";

INSTANTIATE_TEST_SUITE_P(Cases, ForwardedSignal,
                         ::testing::Values(Forward_Case{"term_after_exit", SIGTERM, DAEMON, 3},
                                           Forward_Case{"int_after_exit", SIGINT, DAEMON, 3},
                                           Forward_Case{"hup_after_exit", SIGHUP, DAEMON, 3},
                                           Forward_Case{
                                               "term_with_children", SIGTERM,
                                               "sleep 30 & sleep 31 & echo > ready; exec sleep 32",
                                               128 + SIGTERM}),
                         [](const auto& p) { return std::string(p.param.name); });

struct Error_Case {
    const char* name;
    Lines arguments;
    int status;
    std::string message;
};

class OwnErrors : public ::testing::TestWithParam<Error_Case> {};

// "JUNK" in the arguments stands for a small file that is neither a program
// nor a state file.
TEST_P(OwnErrors, UseTheirOwnStatusAndSayWhatWasWrong)
{
    Temp_Folder folder;
    const std::string junk = folder.Path() + "/junk";
    std::FILE* f = std::fopen(junk.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("junk\n", f);
    std::fclose(f);
    Lines arguments = GetParam().arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("JUNK"), junk);

    const Vboard_Result r = Run_Vboard_Raw(arguments);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.err.rfind("vboard: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnErrors,
    ::testing::Values(
        Error_Case{"not_found", {"--", "no-such-program-here"}, 127, "No such file"},
        Error_Case{"not_executable", {"--", "JUNK"}, 126, "Permission denied"},
        Error_Case{"unknown_option", {"--frobnicate", "--", "true"}, 125, "--frobnicate"},
        Error_Case{"missing_value", {"--state"}, 125, "--state needs a value"},
        Error_Case{"no_program", {"--absent", "4e"}, 125, "no program"},
        Error_Case{"no_program_with_state", {"--state", "state"}, 125, "no program"},
        Error_Case{"trace_needs_program",
                   {"--state", "state", "--pin", "1=1", "--trace", "t"},
                   125,
                   "no program"},
        Error_Case{"pin_needs_state", {"--pin", "1=1"}, 125, "--state"},
        Error_Case{"show_needs_state", {"--show"}, 125, "--state"},
        Error_Case{"bad_pin", {"--pin", "11=in:2", "--", "true"}, 125, "--pin 11=in:2"},
        Error_Case{"short_option", {"-x", "--", "true"}, 125, "-x"},
        Error_Case{"bad_set", {"--set", "2e:7:20=1", "--", "true"}, 125, "2e:7:20=1"},
        Error_Case{"bad_absent", {"--absent", "3f8", "--", "true"}, 125, "3f8"},
        Error_Case{"bad_refuse", {"--refuse-ioperm", "some", "--", "true"}, 125, "some"},
        Error_Case{"bad_state", {"--state", "JUNK", "--", "true"}, 125, "not a vboard state file"}),
    [](const auto& p) { return std::string(p.param.name); });

class UnwritableOutput : public ::testing::TestWithParam<const char*> {};

// A --dump or --trace file that cannot be written is found before anything
// happens: the program does not run and the state file is left as it was.
TEST_P(UnwritableOutput, StopsBeforeTheProgramRuns)
{
    Temp_Folder folder;
    const std::string state = folder.Path() + "/board.state";
    const Vboard_Result r = Run_Vboard_Raw({GetParam(), "/nonexistent/file", "--state", state,
                                            "--all-zero", "--set", "2e:7:ec=ff", "--", "/bin/sh",
                                            "-c", "echo ran > " + folder.Path() + "/ran"});
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("/nonexistent/file"), std::string::npos) << r.err;
    EXPECT_NE(access((folder.Path() + "/ran").c_str(), F_OK), 0) << "the program ran";
    const Vboard_Result after = Run_Vboard({"--state", state, "--all-zero"}, {"/bin/true"});
    EXPECT_EQ(after.dump, Lines({"2e:config-mode=no", "4e:config-mode=no"}));
}

INSTANTIATE_TEST_SUITE_P(Options, UnwritableOutput, ::testing::Values("--dump", "--trace"),
                         [](const auto& p) { return std::string(p.param + 2); });

TEST(Vboard, HelpListsEveryOption)
{
    const Vboard_Result r = Run_Vboard_Raw({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* option :
         {"--state", "--set", "--pin", "--wave", "--show", "--absent", "--refuse-ioperm", "--trace",
          "--dump", "--help", "-h", "--version"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    const Vboard_Result h = Run_Vboard_Raw({"-h", "--", "no-such-program-here"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, r.out);
}

TEST(Vboard, VersionComesFromTheProject)
{
    const Vboard_Result r = Run_Vboard_Raw({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "vboard (ZR4_DIDO) " PROJECT_VERSION "\n");
}

TEST(Vboard, StandardInputReachesTheProgram)
{
    Temp_Folder folder;
    const std::string input = folder.Path() + "/input";
    FILE* f = std::fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("line one\nline two\n", f);
    std::fclose(f);
    const Vboard_Result r = Run_Vboard({}, {"/bin/cat"}, "", input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "line one\nline two\n");
}

} // namespace
