// vboard: runs a program as its traced child and stands in for the board's
// Super I/O controller.
//
// ioperm and iopl never reach the kernel: a seccomp filter hands them to
// vboard, which answers them and remembers the granted ports per thread.
// Without real permission every IN/OUT faults; vboard decodes the faulting
// instruction, carries it out on the controller model, steps over it and
// lets the program go on. Accesses to ports the program holds no permission
// for, and I/O wider than a byte, are delivered as the fault they are.
#include <algorithm>
#include <bitset>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_store.h"
#include "io_decode.h"
#include "sio_model.h"

namespace {

// vboard's own failures, kept apart from the program's statuses in the way
// env(1) and timeout(1) do it.
constexpr int STATUS_VBOARD_ERROR = 125;
constexpr int STATUS_CANNOT_EXECUTE = 126;
constexpr int STATUS_NOT_FOUND = 127;
constexpr int STATUS_SIGNAL_BASE = 128;

constexpr unsigned PORT_SPACE = 0x10000;

const char* const USAGE =
    "Usage: vboard [OPTION]... [--] PROGRAM [ARGUMENT]...\n"
    "Run PROGRAM against a modelled Super I/O controller instead of the hardware.\n"
    "\n"
    "  --state FILE            keep the registers in FILE (created if missing), so\n"
    "                          later runs see what earlier ones wrote; concurrent\n"
    "                          vboard processes on one FILE share one controller\n"
    "  --set ADDR:LDN:REG=VAL  set a register before PROGRAM starts (hexadecimal;\n"
    "                          LDN g for the global registers below 30), e.g.\n"
    "                          --set 2e:7:ed=ff --set 2e:g:20=b4; repeatable\n"
    "  --absent ADDR           no controller at ADDR (2e or 4e)\n"
    "  --refuse-ioperm WHICH   refuse every ioperm request (all), or those whose\n"
    "                          range covers the hexadecimal port WHICH; repeatable\n"
    "  --trace FILE            append one line per ioperm/iopl call, port access\n"
    "                          and violation to FILE\n"
    "  --dump FILE             after PROGRAM ends, write the registers that are not\n"
    "                          0 and the configuration mode of each controller\n"
    "  --help                  show this help and exit\n"
    "\n"
    "vboard exits with PROGRAM's status, or 128+N if signal N killed it.\n"
    "Its own errors: 125 (bad option or state file), 126 (PROGRAM cannot be\n"
    "run), 127 (PROGRAM not found).\n";

struct Options {
    const char* state_path = nullptr;
    const char* trace_path = nullptr;
    const char* dump_path = nullptr;
    std::vector<vboard::Register_Setting> settings;
    bool absent[sio_model::CHIP_COUNT] = {false, false};
    bool refuse_all = false;
    std::vector<std::uint16_t> refused_ports;
    char** program = nullptr; // PROGRAM and its arguments, null-terminated
};

[[noreturn]] void Fail(const std::string& message, int status = STATUS_VBOARD_ERROR)
{
    std::fprintf(stderr, "vboard: %s\n", message.c_str());
    std::exit(status);
}

const char* Option_Value(int argc, char** argv, int& i)
{
    if (i + 1 >= argc) {
        Fail(std::string(argv[i]) + " needs a value (see --help)");
    }
    return argv[++i];
}

Options Parse_Options(int argc, char** argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.rfind("--", 0) != 0) {
            break;
        }
        if (a == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (a == "--state") {
            o.state_path = Option_Value(argc, argv, i);
        } else if (a == "--trace") {
            o.trace_path = Option_Value(argc, argv, i);
        } else if (a == "--dump") {
            o.dump_path = Option_Value(argc, argv, i);
        } else if (a == "--set") {
            vboard::Register_Setting s{};
            std::string error;
            if (!vboard::Parse_Setting(Option_Value(argc, argv, i), s, error)) {
                Fail(error);
            }
            o.settings.push_back(s);
        } else if (a == "--absent") {
            const char* v = Option_Value(argc, argv, i);
            int chip = 0;
            if (!vboard::Parse_Chip_Address(v, chip)) {
                Fail(std::string("--absent ") + v + ": the address must be 2e or 4e");
            }
            o.absent[chip] = true;
        } else if (a == "--refuse-ioperm") {
            const std::string v = Option_Value(argc, argv, i);
            unsigned port = 0;
            if (v == "all") {
                o.refuse_all = true;
            } else if (vboard::Parse_Hex(v.c_str(), PORT_SPACE - 1, port)) {
                o.refused_ports.push_back(static_cast<std::uint16_t>(port));
            } else {
                Fail("--refuse-ioperm " + v + ": expected all or a hexadecimal port");
            }
        } else {
            Fail("unknown option " + a + " (see --help)");
        }
    }
    if (i >= argc) {
        Fail("no program to run (see --help)");
    }
    o.program = argv + i;
    return o;
}

// --- the trace ---------------------------------------------------------------

int trace_fd = -1;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Trace(const char* format, ...)
{
    if (trace_fd < 0) {
        return;
    }
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    std::size_t len = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n)
                                                                    : sizeof line - 2;
    line[len++] = '\n';
    // One write per line, on a descriptor opened for appending, so lines of
    // concurrent vboard processes do not mix.
    if (write(trace_fd, line, len) < 0) {
        trace_fd = -1;
    }
}

// --- the traced processes ---------------------------------------------------------

using Port_Set = std::bitset<PORT_SPACE>;

struct Tracee {
    Port_Set ports;     // ports this thread holds permission for
    bool ports_known;   // false until the creating thread's event arrived
    bool waiting_start; // stopped at its first stop, until ports_known
};

std::map<pid_t, Tracee> tracees;

struct Session {
    Options options;
    vboard::Board_Store store;
    sio_model::Board board{};
};

bool Refused(const Options& o, unsigned first, unsigned count)
{
    if (o.refuse_all) {
        return true;
    }
    return std::any_of(o.refused_ports.begin(), o.refused_ports.end(),
                       [&](std::uint16_t p) { return p >= first && p < first + count; });
}

// ptrace takes a signal number or option bits in its pointer argument.
void* Ptrace_Data(long value)
{
    return reinterpret_cast<void*>(value); // NOLINT(performance-no-int-to-ptr)
}

void Resume(pid_t pid, int signal)
{
    ptrace(PTRACE_CONT, pid, nullptr, Ptrace_Data(signal));
}

// ioperm(from, num, turn_on) and iopl(level), answered without the kernel.
void Answer_Port_Syscall(Session& s, pid_t pid)
{
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return;
    }
    long result = -EPERM;
    if (regs.orig_rax == SYS_ioperm) {
        const unsigned long from = regs.rdi;
        const unsigned long num = regs.rsi;
        const int on = regs.rdx != 0 ? 1 : 0;
        if (from + num <= from || from + num > PORT_SPACE) {
            result = -EINVAL;
        } else if (!Refused(s.options, static_cast<unsigned>(from), static_cast<unsigned>(num))) {
            Port_Set& ports = tracees[pid].ports;
            for (unsigned long p = from; p < from + num; ++p) {
                ports.set(p, on != 0);
            }
            result = 0;
        }
        Trace("ioperm(0x%lx, %lu, %d) = %s", from, num, on,
              result == 0        ? "0"
              : result == -EPERM ? "-1 EPERM"
                                 : "-1 EINVAL");
    } else {
        Trace("iopl(%llu) = -1 EPERM", regs.rdi);
    }
    regs.orig_rax = static_cast<unsigned long long>(-1); // skip the system call
    regs.rax = static_cast<unsigned long long>(result);
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

// A SIGSEGV raised by the kernel: a port access made without permission, or
// any other fault. Returns true when the access was carried out on the model.
bool Carry_Out_Port_Access(Session& s, pid_t pid)
{
    siginfo_t info{};
    if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0 || info.si_code != SI_KERNEL) {
        return false;
    }
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    std::uint8_t code[16];
    for (std::size_t i = 0; i < sizeof code; i += sizeof(long)) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, pid, regs.rip + i, nullptr);
        if (errno != 0) {
            return false;
        }
        std::memcpy(code + i, &word, sizeof word);
    }
    const vboard::Io_Instruction io = vboard::Decode_Io(code, sizeof code, regs.rdx);
    switch (io.kind) {
    case vboard::Io_Kind::not_io: return false;
    case vboard::Io_Kind::wide:
    case vboard::Io_Kind::string:
        Trace("violation: %s I/O at port 0x%x (only byte I/O is modelled)",
              io.kind == vboard::Io_Kind::wide ? "wide" : "string", io.port);
        return false;
    case vboard::Io_Kind::byte_in:
    case vboard::Io_Kind::byte_out: break;
    }
    const bool out = io.kind == vboard::Io_Kind::byte_out;
    if (!tracees[pid].ports.test(io.port)) {
        Trace("violation: %s 0x%x without permission", out ? "out" : "in", io.port);
        return false;
    }
    {
        const vboard::Store_Lock lock(s.store);
        if (out) {
            const auto value = static_cast<std::uint8_t>(regs.rax & 0xFF);
            sio_model::Write_Port(s.board, io.port, value);
            Trace("out 0x%x 0x%02x", io.port, value);
        } else {
            const std::uint8_t value = sio_model::Read_Port(s.board, io.port);
            regs.rax = (regs.rax & ~0xFFULL) | value;
            Trace("in 0x%x 0x%02x", io.port, value);
        }
    }
    regs.rip += io.length;
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return true;
}

// --- starting the program ---------------------------------------------------------

// In the child: hands ioperm and iopl of x86-64 programs to the tracer and
// refuses them outright to 32-bit code.
void Install_Port_Syscall_Filter()
{
    constexpr unsigned X32_BIT = 0x40000000U;
    constexpr unsigned I386_IOPERM = 101;
    constexpr unsigned I386_IOPL = 110;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~X32_BIT),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioperm, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_iopl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        // i386
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, I386_IOPERM, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, I386_IOPL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
        std::fprintf(stderr, "vboard: cannot install the system call filter: %s\n",
                     std::strerror(errno));
        _exit(STATUS_VBOARD_ERROR);
    }
}

[[noreturn]] void Run_Child(char** program, int exec_error_fd)
{
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        std::signal(sig, SIG_DFL);
    }
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "vboard: cannot trace: %s\n", std::strerror(errno));
        _exit(STATUS_VBOARD_ERROR);
    }
    raise(SIGSTOP); // the tracer sets its options here, then resumes us
    // cppcheck-suppress unreachableCode ; raise() does return
    Install_Port_Syscall_Filter();
    setenv("VBOARD", "1", 1);
    execvp(program[0], program);
    const int error = errno;
    if (write(exec_error_fd, &error, sizeof error) < 0) {
        // nothing more can be said from here
    }
    _exit(STATUS_NOT_FOUND);
}

pid_t main_child = -1;

void Forward_Signal(int sig)
{
    if (main_child > 0) {
        kill(main_child, sig);
    }
}

void New_Tracee_Event(pid_t parent)
{
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, parent, nullptr, &message);
    const auto child = static_cast<pid_t>(message);
    Tracee& t = tracees[child];
    t.ports = tracees[parent].ports; // inherited across fork and clone
    t.ports_known = true;
    if (t.waiting_start) {
        t.waiting_start = false;
        Resume(child, 0);
    }
}

int Trace_Program(Session& s)
{
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0) {
        Fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    std::fflush(nullptr);
    main_child = fork();
    if (main_child < 0) {
        Fail(std::string("cannot fork: ") + std::strerror(errno));
    }
    if (main_child == 0) {
        close(exec_error[0]);
        Run_Child(s.options.program, exec_error[1]);
    }
    close(exec_error[1]);
    std::signal(SIGINT, SIG_IGN); // the terminal sends it to the program too
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, Forward_Signal);
    std::signal(SIGHUP, Forward_Signal);

    int status = 0;
    if (waitpid(main_child, &status, 0) != main_child || !WIFSTOPPED(status)) {
        Fail("the program did not start under the tracer");
    }
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, main_child, nullptr, Ptrace_Data(options)) != 0) {
        kill(main_child, SIGKILL);
        Fail(std::string("cannot trace the program: ") + std::strerror(errno));
    }
    tracees[main_child].ports_known = true;
    Resume(main_child, 0);

    int result = STATUS_VBOARD_ERROR;
    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // no traced process left
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (pid == main_child) {
                result =
                    WIFEXITED(status) ? WEXITSTATUS(status) : STATUS_SIGNAL_BASE + WTERMSIG(status);
            }
            tracees.erase(pid);
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_SECCOMP) {
                Answer_Port_Syscall(s, pid);
            } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                       event == PTRACE_EVENT_CLONE) {
                New_Tracee_Event(pid);
            }
            Resume(pid, 0);
            continue;
        }
        auto known = tracees.find(pid);
        if (known == tracees.end() || (sig == SIGSTOP && !known->second.ports_known)) {
            // First stop of a new thread or process: it may run once the
            // creating thread's event has told what it inherits.
            Tracee& t = tracees[pid];
            if (t.ports_known) {
                Resume(pid, 0);
            } else {
                t.waiting_start = true;
            }
            continue;
        }
        if (sig == SIGSEGV && Carry_Out_Port_Access(s, pid)) {
            Resume(pid, 0);
            continue;
        }
        siginfo_t info{};
        if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0) {
            Resume(pid, 0); // a group stop: let it go on
            continue;
        }
        Resume(pid, sig); // every other signal passes through
    }

    int error = 0;
    if (read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        Fail(std::string("cannot run ") + s.options.program[0] + ": " + std::strerror(error),
             error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_EXECUTE);
    }
    close(exec_error[0]);
    return result;
}

void Write_Dump_File(const Session& s)
{
    std::FILE* out = std::fopen(s.options.dump_path, "w");
    if (out == nullptr) {
        Fail(std::string("cannot write ") + s.options.dump_path + ": " + std::strerror(errno));
    }
    {
        const vboard::Store_Lock lock(s.store);
        vboard::Write_Dump(out, s.board);
    }
    if (std::fclose(out) != 0) {
        Fail(std::string("cannot write ") + s.options.dump_path + ": " + std::strerror(errno));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Session s;
    s.options = Parse_Options(argc, argv);
    std::string error;
    if (!vboard::Open_Board_Store(s.store, s.options.state_path, error)) {
        Fail(error);
    }
    s.board.state = s.store.state;
    for (int c = 0; c < sio_model::CHIP_COUNT; ++c) {
        s.board.present[c] = !s.options.absent[c];
    }
    {
        const vboard::Store_Lock lock(s.store);
        for (const vboard::Register_Setting& r : s.options.settings) {
            sio_model::Register(s.store.state->chip[r.chip], r.ldn, r.reg) = r.value;
        }
    }
    if (s.options.trace_path != nullptr) {
        trace_fd = open(s.options.trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (trace_fd < 0) {
            Fail(std::string("cannot open ") + s.options.trace_path + ": " + std::strerror(errno));
        }
    }
    const int status = Trace_Program(s);
    if (s.options.dump_path != nullptr) {
        Write_Dump_File(s);
    }
    return status;
}
