// The tracer loop works as the usual ptrace tools do: each wait result is
// first classified (which kind of stop it is) and then handled.
#include "tracer.h"

#include <atomic>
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
#include <mutex>
#include <pthread.h>
#include <set>
#include <vector>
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
    constexpr unsigned I386_IOPERM = 101;
    constexpr unsigned I386_IOPL = 110;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~static_cast<unsigned>(X32_SYSCALL_BIT)),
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

// vboard blocks the signals it forwards and SIGCHLD; a thread of its own
// waits for the forwarded ones (Signal_Queue). It takes SIGCHLD with its
// default action whatever it inherited, so that its children are not reaped
// behind its back. The program gets back what vboard inherited.
struct Signal_State {
    sigset_t watched;       // SIGCHLD and the forwarded signals
    sigset_t mask;          // the mask vboard inherited
    struct sigaction child; // the SIGCHLD action vboard inherited
};

constexpr int FORWARDED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void Watch_Signals(Signal_State& s)
{
    sigemptyset(&s.watched);
    sigaddset(&s.watched, SIGCHLD);
    for (int sig : FORWARDED_SIGNALS) {
        sigaddset(&s.watched, sig);
    }
    sigprocmask(SIG_BLOCK, &s.watched, &s.mask);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGCHLD, &dfl, &s.child);
}

void Restore_Signal_State(const Signal_State& s)
{
    sigaction(SIGCHLD, &s.child, nullptr);
    sigprocmask(SIG_SETMASK, &s.mask, nullptr);
}

// In the child, between fork and exec. It runs on only once the tracer has
// seized it (with PTRACE_O_EXITKILL, so that it dies with the tracer) and
// says so through `go_fd`. Until then the parent-death signal stands in: a
// tracer killed at any moment of the start takes the child along.
[[noreturn]] void Run_Child(char** program, const Signal_State& inherited, pid_t tracer, int go_fd,
                            int exec_error_fd)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || getppid() != tracer) {
        _exit(STATUS_VBOARD_ERROR); // the tracer is gone already
    }
    char go = 0;
    ssize_t n = 0;
    while ((n = read(go_fd, &go, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) {
        _exit(STATUS_VBOARD_ERROR); // the tracer ended without seizing us
    }
    close(go_fd);
    prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0); // the program starts without one, as natively
    Restore_Signal_State(inherited);
    Install_Port_Syscall_Filter();
    setenv("VBOARD", "1", 1);
    execvp(program[0], program);
    const int error = errno;
    if (write(exec_error_fd, &error, sizeof error) < 0) {
        // nothing more can be said from here
    }
    _exit(STATUS_NOT_FOUND);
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

// --- classifying a stop ----------------------------------------------------------

enum class Stop_Kind {
    ended,       // the thread exited or was killed
    port_call,   // ioperm or iopl, handed over by the system call filter
    new_tracee,  // the creating thread's fork, vfork or clone event
    exec,        // an execve succeeded
    group_stop,  // SIGSTOP, SIGTSTP, SIGTTIN or SIGTTOU took effect
    event_stop,  // a new tracee's first stop, or the wake-up of a group stop
    other_event, // any other ptrace event
    signal,      // a signal is about to be delivered
};

struct Stop {
    pid_t pid;
    Stop_Kind kind;
    int signal;      // group_stop, signal: the signal
    int exit_status; // ended: the status as a shell reports it
};

bool Is_Stop_Signal(int sig)
{
    return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// The tracees are seized (PTRACE_SEIZE), so group stops and the first stop
// of a new tracee come as PTRACE_EVENT_STOP, apart from signals.
Stop Classify_Stop(pid_t pid, int status)
{
    if (WIFEXITED(status)) {
        return {pid, Stop_Kind::ended, 0, WEXITSTATUS(status)};
    }
    if (WIFSIGNALED(status)) {
        return {pid, Stop_Kind::ended, WTERMSIG(status), STATUS_SIGNAL_BASE + WTERMSIG(status)};
    }
    const int sig = WSTOPSIG(status);
    switch (status >> 16) {
    case 0: return {pid, Stop_Kind::signal, sig, 0};
    case PTRACE_EVENT_STOP:
        return {pid, Is_Stop_Signal(sig) ? Stop_Kind::group_stop : Stop_Kind::event_stop, sig, 0};
    case PTRACE_EVENT_SECCOMP: return {pid, Stop_Kind::port_call, sig, 0};
    case PTRACE_EVENT_FORK:
    case PTRACE_EVENT_VFORK:
    case PTRACE_EVENT_CLONE: return {pid, Stop_Kind::new_tracee, sig, 0};
    case PTRACE_EVENT_EXEC: return {pid, Stop_Kind::exec, sig, 0};
    default: return {pid, Stop_Kind::other_event, sig, 0};
    }
}

// --- the traced threads -------------------------------------------------------------

struct Tracee {
    Port_Set ports;           // ports this thread holds permission for
    bool ports_known = false; // false until the creating thread's event arrived
    bool parked = false;      // stopped before that: `parked_stop` waits for it
    Stop parked_stop{};
};

struct Tracer {
    Port_Machine& machine;
    pid_t main_pid;
    std::map<pid_t, Tracee> tracees{};
    int result = STATUS_VBOARD_ERROR; // the main program's status
};

// --- handling a stop ---------------------------------------------------------------

// A number field ("Tgid:", "PPid:") of /proc/PID/status, or -1.
pid_t Status_Field(pid_t pid, const char* field)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr) {
        return -1;
    }
    pid_t value = -1;
    const std::size_t length = std::strlen(field);
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, length) == 0) {
            value = static_cast<pid_t>(std::strtol(line + length, nullptr, 10));
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The thread group (process) of a traced thread.
pid_t Thread_Group(pid_t tid)
{
    const pid_t group = Status_Field(tid, "Tgid:");
    return group > 0 ? group : tid;
}

void Handle_Stop(Tracer& t, const Stop& s);

// The event's message, or 0 when the tracee is gone already.
unsigned long Event_Message(pid_t pid)
{
    unsigned long message = 0;
    if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &message) != 0) {
        return 0;
    }
    return message;
}

// A new thread or process inherits the ports of the thread that created it;
// if it stopped before this event told which they are, it goes on now.
void New_Tracee(Tracer& t, pid_t parent)
{
    const auto child = static_cast<pid_t>(Event_Message(parent));
    if (child <= 0) {
        return;
    }
    Tracee& c = t.tracees[child];
    c.ports = t.tracees[parent].ports;
    c.ports_known = true;
    if (c.parked) {
        c.parked = false;
        Handle_Stop(t, c.parked_stop);
    }
}

// The kernel keeps the port permission of the thread that calls execve, and
// that thread takes the thread group leader's id.
void Exec_Done(Tracer& t, pid_t pid)
{
    const auto former = static_cast<pid_t>(Event_Message(pid));
    if (former != pid && former > 0) {
        const auto it = t.tracees.find(former);
        if (it != t.tracees.end()) {
            t.tracees[pid].ports = it->second.ports;
            t.tracees.erase(former);
        }
    }
}

// A process killed in the middle of a fork never reports it, but the child
// lives on, reparented. A parked new process whose parent is no traced
// process any more (or never was, with CLONE_PARENT) is let go with no
// port permission rather than waiting forever; should its creator's event
// still come, it sets the permission then. A parked thread waits: its
// creator dies only with its whole thread group, the thread included.
void Release_Orphans(Tracer& t)
{
    std::vector<pid_t> orphans;
    for (const auto& [pid, tracee] : t.tracees) {
        if (!tracee.parked || Status_Field(pid, "Tgid:") != pid) {
            continue;
        }
        const pid_t parent = Status_Field(pid, "PPid:");
        if (parent > 0 && t.tracees.find(parent) == t.tracees.end()) {
            orphans.push_back(pid);
        }
    }
    for (pid_t pid : orphans) {
        Tracee& orphan = t.tracees[pid];
        orphan.ports_known = true;
        orphan.parked = false;
        Handle_Stop(t, orphan.parked_stop);
    }
}

void Signal_Stop(Tracer& t, const Stop& s)
{
    if (s.signal == SIGSEGV && Carry_Out_Port_Access(t.machine, s.pid, t.tracees[s.pid].ports)) {
        Resume(s.pid, 0);
        return;
    }
    Resume(s.pid, s.signal); // every other signal passes through
}

void Handle_Stop(Tracer& t, const Stop& s)
{
    if (s.kind == Stop_Kind::ended) {
        if (s.pid == t.main_pid) {
            t.result = s.exit_status;
        }
        t.tracees.erase(s.pid);
        Release_Orphans(t);
        return;
    }
    Tracee& tracee = t.tracees[s.pid];
    if (!tracee.ports_known) {
        // A new thread or process stopped before its creator's event: it may
        // run once that event has told what it inherits.
        tracee.parked = true;
        tracee.parked_stop = s;
        Release_Orphans(t);
        return;
    }
    switch (s.kind) {
    case Stop_Kind::port_call:
        Answer_Port_Syscall(t.machine, s.pid, tracee.ports);
        Resume(s.pid, 0);
        return;
    case Stop_Kind::new_tracee:
        New_Tracee(t, s.pid);
        Resume(s.pid, 0);
        return;
    case Stop_Kind::exec:
        Exec_Done(t, s.pid);
        Resume(s.pid, 0);
        return;
    case Stop_Kind::group_stop:
        // Stays stopped, as natively, until a SIGCONT wakes it.
        ptrace(PTRACE_LISTEN, s.pid, nullptr, nullptr);
        return;
    case Stop_Kind::signal: Signal_Stop(t, s); return;
    case Stop_Kind::ended:
    case Stop_Kind::event_stop:
    case Stop_Kind::other_event: Resume(s.pid, 0); return;
    }
}

// Sends a signal vboard received on to every process it traces. Every one
// of them is still unreaped, so no pid can have been reused. Not sent again:
// what the terminal sent (it reaches the program's process group itself),
// and what a traced process sent (to its process group, vboard in it).
void Forward_Signal(const Tracer& t, const siginfo_t& info)
{
    if (info.si_code == SI_KERNEL ||
        (info.si_code <= 0 && t.tracees.find(info.si_pid) != t.tracees.end())) {
        return;
    }
    std::set<pid_t> groups;
    for (const auto& entry : t.tracees) {
        groups.insert(Thread_Group(entry.first));
    }
    for (pid_t group : groups) {
        kill(group, info.si_signo);
    }
}

// --- the signals vboard forwards ----------------------------------------------------

// The tracer thread sleeps in waitpid, which no signal it has blocked can
// interrupt. A thread of its own takes the signals to forward with
// sigwaitinfo, queues them, and interrupts the wait with WAKE_SIGNAL (its
// handler does nothing and the wait is not restarted) until the tracer has
// taken them: a wake that comes just before the wait begins is followed by
// another.
struct Signal_Queue {
    std::mutex lock;
    std::vector<siginfo_t> waiting;
    std::atomic<bool> any{false};
    std::atomic<bool> stop{false};
    pthread_t tracer{};
    pthread_t taker{};
    sigset_t taken{}; // the forwarded signals and WAKE_SIGNAL
};

int Wake_Signal()
{
    return SIGRTMIN;
}

void Ignore_Wake(int /*signal*/) {}

void* Take_Signals(void* data)
{
    constexpr timespec AGAIN{0, 2000000}; // 2 ms
    auto& q = *static_cast<Signal_Queue*>(data);
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&q.taken, &info) < 0) {
            continue;
        }
        if (info.si_signo == Wake_Signal()) {
            if (q.stop.load()) {
                return nullptr; // Stop_Signal_Thread
            }
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(q.lock);
            q.waiting.push_back(info);
            q.any.store(true);
        }
        while (q.any.load()) {
            pthread_kill(q.tracer, Wake_Signal());
            nanosleep(&AGAIN, nullptr);
        }
    }
}

// Starts the thread, with WAKE_SIGNAL blocked in it and taken by the tracer
// thread's empty handler.
bool Start_Signal_Thread(Signal_Queue& q, const Signal_State& s)
{
    q.tracer = pthread_self();
    q.taken = s.watched;
    sigdelset(&q.taken, SIGCHLD);
    sigaddset(&q.taken, Wake_Signal());
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, Wake_Signal());
    pthread_sigmask(SIG_BLOCK, &wake, nullptr);
    const int error = pthread_create(&q.taker, nullptr, Take_Signals, &q);
    struct sigaction action {};
    action.sa_handler = Ignore_Wake; // no SA_RESTART: the wait returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(Wake_Signal(), &action, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    errno = error;
    return error == 0;
}

void Stop_Signal_Thread(Signal_Queue& q)
{
    q.stop.store(true);
    pthread_kill(q.taker, Wake_Signal());
    pthread_join(q.taker, nullptr);
}

std::vector<siginfo_t> Take_Queued(Signal_Queue& q)
{
    const std::lock_guard<std::mutex> hold(q.lock);
    std::vector<siginfo_t> taken;
    taken.swap(q.waiting);
    q.any.store(false);
    return taken;
}

// The program's status when it ended before it could be traced.
int Status_Without_Trace(pid_t child, int seize_error, int go_fd)
{
    close(go_fd); // a child still waiting for it ends now
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        return STATUS_SIGNAL_BASE + WTERMSIG(status); // a signal ended it before its exec
    }
    std::fprintf(stderr, "vboard: cannot trace the program: %s\n", std::strerror(seize_error));
    return STATUS_VBOARD_ERROR;
}

} // namespace

int Run_Traced(Port_Machine& machine, char** program)
{
    int go[2];
    int exec_error[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(exec_error, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "vboard: cannot create a pipe: %s\n", std::strerror(errno));
        return STATUS_VBOARD_ERROR;
    }
    Signal_State signals{};
    Watch_Signals(signals);
    const pid_t tracer = getpid();
    std::fflush(nullptr);
    const pid_t main_pid = fork();
    if (main_pid < 0) {
        std::fprintf(stderr, "vboard: cannot fork: %s\n", std::strerror(errno));
        return STATUS_VBOARD_ERROR;
    }
    if (main_pid == 0) {
        close(go[1]);
        close(exec_error[0]);
        Run_Child(program, signals, tracer, go[0], exec_error[1]);
    }
    close(go[0]);
    close(exec_error[1]);

    const long options = PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                         PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SEIZE, main_pid, nullptr, Ptrace_Data(options)) != 0) {
        return Status_Without_Trace(main_pid, errno, go[1]);
    }
    const char go_ahead = 1;
    if (write(go[1], &go_ahead, 1) != 1) {
        return Status_Without_Trace(main_pid, errno, go[1]);
    }
    close(go[1]);
    Tracer t{machine, main_pid};
    t.tracees[main_pid].ports_known = true;

    // One blocking wait per stop. A signal to forward interrupts the wait
    // (Signal_Queue) and is sent on here, where every traced process is
    // still unreaped. vboard ends when no traced process is left, the main
    // program's descendants included.
    Signal_Queue queue{};
    if (!Start_Signal_Thread(queue, signals)) {
        std::fprintf(stderr, "vboard: cannot start a thread: %s\n", std::strerror(errno));
        kill(main_pid, SIGKILL);
        waitpid(main_pid, nullptr, __WALL);
        return STATUS_VBOARD_ERROR;
    }
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, __WALL);
        if (pid > 0) {
            Handle_Stop(t, Classify_Stop(pid, status));
        } else if (errno != EINTR) {
            break; // no traced process left
        }
        if (queue.any.load()) {
            for (const siginfo_t& info : Take_Queued(queue)) {
                Forward_Signal(t, info);
            }
        }
    }
    Stop_Signal_Thread(queue);

    int error = 0;
    if (read(exec_error[0], &error, sizeof error) == static_cast<ssize_t>(sizeof error)) {
        std::fprintf(stderr, "vboard: cannot run %s: %s\n", program[0], std::strerror(error));
        return error == ENOENT ? STATUS_NOT_FOUND : STATUS_CANNOT_EXECUTE;
    }
    close(exec_error[0]);
    return t.result;
}

} // namespace vboard
