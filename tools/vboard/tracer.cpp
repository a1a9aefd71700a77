// The tracer loop works as the usual ptrace tools do: each wait result is
// first classified (which kind of stop it is) and then handled.
#include "tracer.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vboard {

namespace {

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

// ptrace takes a signal number or option bits in its pointer argument.
void* Ptrace_Data(long value)
{
    return reinterpret_cast<void*>(value); // NOLINT(performance-no-int-to-ptr)
}

void Resume(pid_t pid, int signal)
{
    ptrace(PTRACE_CONT, pid, nullptr, Ptrace_Data(signal));
}

// --- the traced threads -------------------------------------------------------------

struct Tracee {
    Port_Set ports;     // ports this thread holds permission for
    bool ports_known;   // false until the creating thread's event arrived
    bool waiting_start; // stopped at its first stop, until ports_known
};

struct Tracer {
    Port_Machine& machine;
    std::map<pid_t, Tracee> tracees;
    int result = STATUS_VBOARD_ERROR; // the main program's status
};

// --- classifying a stop ----------------------------------------------------------

enum class Stop_Kind {
    ended,       // the thread exited or was killed
    port_call,   // ioperm or iopl, handed over by the system call filter
    new_tracee,  // the creating thread's fork, vfork or clone event
    other_event, // any other ptrace event
    signal,      // a signal is about to be delivered, or a group stop
};

struct Stop {
    pid_t pid;
    Stop_Kind kind;
    int signal;      // the stop's signal (signal)
    int exit_status; // ended: the status as a shell reports it
};

Stop Classify_Stop(pid_t pid, int status)
{
    if (WIFEXITED(status)) {
        return {pid, Stop_Kind::ended, 0, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
        return {pid, Stop_Kind::ended, WTERMSIG(status), STATUS_SIGNAL_BASE + WTERMSIG(status)};
    }
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (sig == SIGTRAP && event != 0) {
        switch (event) {
        case PTRACE_EVENT_SECCOMP: return {pid, Stop_Kind::port_call, sig, 0};
        case PTRACE_EVENT_FORK:
        case PTRACE_EVENT_VFORK:
        case PTRACE_EVENT_CLONE: return {pid, Stop_Kind::new_tracee, sig, 0};
        default: return {pid, Stop_Kind::other_event, sig, 0};
        }
    }
    return {pid, Stop_Kind::signal, sig, 0};
}

// --- handling it ---------------------------------------------------------------------

void New_Tracee(Tracer& t, pid_t parent)
{
    unsigned long message = 0;
    ptrace(PTRACE_GETEVENTMSG, parent, nullptr, &message);
    const auto child = static_cast<pid_t>(message);
    Tracee& c = t.tracees[child];
    c.ports = t.tracees[parent].ports; // inherited across fork and clone
    c.ports_known = true;
    if (c.waiting_start) {
        c.waiting_start = false;
        Resume(child, 0);
    }
}

void Signal_Stop(Tracer& t, const Stop& s)
{
    auto known = t.tracees.find(s.pid);
    if (known == t.tracees.end() || (s.signal == SIGSTOP && !known->second.ports_known)) {
        // First stop of a new thread or process: it may run once the
        // creating thread's event has told what it inherits.
        Tracee& c = t.tracees[s.pid];
        if (c.ports_known) {
            Resume(s.pid, 0);
        } else {
            c.waiting_start = true;
        }
        return;
    }
    if (s.signal == SIGSEGV && Carry_Out_Port_Access(t.machine, s.pid, known->second.ports)) {
        Resume(s.pid, 0);
        return;
    }
    siginfo_t info{};
    if (ptrace(PTRACE_GETSIGINFO, s.pid, nullptr, &info) != 0) {
        Resume(s.pid, 0); // a group stop: let it go on
        return;
    }
    Resume(s.pid, s.signal); // every other signal passes through
}

void Handle_Stop(Tracer& t, const Stop& s)
{
    switch (s.kind) {
    case Stop_Kind::ended:
        if (s.pid == main_child) {
            t.result = s.exit_status;
        }
        t.tracees.erase(s.pid);
        return;
    case Stop_Kind::port_call:
        Answer_Port_Syscall(t.machine, s.pid, t.tracees[s.pid].ports);
        Resume(s.pid, 0);
        return;
    case Stop_Kind::new_tracee:
        New_Tracee(t, s.pid);
        Resume(s.pid, 0);
        return;
    case Stop_Kind::other_event: Resume(s.pid, 0); return;
    case Stop_Kind::signal: Signal_Stop(t, s); return;
    }
}

} // namespace

int Run_Traced(Port_Machine& machine, char** program)
{
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vboard: cannot create a pipe: %s\n", std::strerror(errno));
        return STATUS_VBOARD_ERROR;
    }
    std::fflush(nullptr);
    main_child = fork();
    if (main_child < 0) {
        std::fprintf(stderr, "vboard: cannot fork: %s\n", std::strerror(errno));
        return STATUS_VBOARD_ERROR;
    }
    if (main_child == 0) {
        close(exec_error[0]);
        Run_Child(program, exec_error[1]);
    }
    close(exec_error[1]);
    std::signal(SIGINT, SIG_IGN); // the terminal sends it to the program too
    std::signal(SIGQUIT, SIG_IGN);
    std::signal(SIGTERM, Forward_Signal);
    std::signal(SIGHUP, Forward_Signal);

    int status = 0;
    if (waitpid(main_child, &status, 0) != main_child || !WIFSTOPPED(status)) {
        std::fputs("vboard: the program did not start under the tracer\n", stderr);
        return STATUS_VBOARD_ERROR;
    }
    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, main_child, nullptr, Ptrace_Data(options)) != 0) {
        std::fprintf(stderr, "vboard: cannot trace the program: %s\n", std::strerror(errno));
        kill(main_child, SIGKILL);
        return STATUS_VBOARD_ERROR;
    }
    Tracer t{machine, {}};
    t.tracees[main_child].ports_known = true;
    Resume(main_child, 0);

    for (;;) {
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            break; // no traced process left
        }
        Handle_Stop(t, Classify_Stop(pid, status));
    }

    int error = 0;
    if (read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        std::fprintf(stderr, "vboard: cannot run %s: %s\n", program[0], std::strerror(error));
        return error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_EXECUTE;
    }
    close(exec_error[0]);
    return t.result;
}

} // namespace vboard
