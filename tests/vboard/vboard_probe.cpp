// A small program that vboard's tests run under vboard: it performs the
// port operations named on its command line through the platform header.
// It refuses to run outside vboard, so it never touches real ports.
//
//   vboard_probe OP...   with OP one of
//     ioperm FIRST COUNT ON   prints "ioperm=RESULT"
//     iopl LEVEL              prints "iopl=RESULT"
//     ioperm64 FIRST COUNT ON ioperm as a raw system call, ON a full register
//                             (hexadecimal); prints "ioperm=RESULT ERRNO"
//     x32-ioperm FIRST COUNT ON  the same through the x32 system call number
//     out PORT VALUE          one byte out (hexadecimal)
//     in PORT                 one byte in, prints "in=VALUE"
//     fork                    the rest runs in a child; the parent ends with its status
//     crash                   writes to a read-only page
//     kill SIGNAL             raises SIGNAL
//     exit STATUS             ends with STATUS
//     levels                  opens the board with libzr4dido, reads the levels
//                             (zr4dido_read_levels) and then a snapshot, closes
//                             it; prints "levels=LL snapshot=II/LL" (hexadecimal)
//     exec PROGRAM [ARG]...   replaces itself with PROGRAM (the rest of the line)
//     thread-exec WHO FIRST COUNT OP...
//                             a second thread runs OP... (this program again) with
//                             execve, after WHO (thread: itself, leader: the
//                             first thread) has asked for the ports FIRST/COUNT
//     code HEX PORT VALUE RCX runs the machine code HEX (then a ret) with dx=PORT,
//                             al=VALUE, rcx=RCX, rsi and rdi in the middle of a
//                             source (bytes 80, 81, ...) and a destination buffer
//                             of 32 bytes each; the destination ends where a
//                             read-only page begins. Prints the registers and
//                             the destination buffer ("regs ...").
//     code-at-end HEX PORT VALUE RCX
//                             the same with HEX in the last bytes of an
//                             executable page followed by an unmapped one
//   A fault other than a general protection (a page fault of code or data)
//   prints where it happened ("SIGSEGV ...") and ends the probe with 0.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>

#include "platform_io.h"
#include "zr4dido.h"

namespace {

unsigned long Number(const char* text, int base)
{
    return std::strtoul(text, nullptr, base);
}

std::uint16_t Port(const char* text)
{
    return static_cast<std::uint16_t>(Number(text, 16));
}

// --- running machine code -------------------------------------------------------

constexpr std::size_t PAGE = 4096;
constexpr std::size_t BUFFER = 32;

struct Code_Run {
    unsigned char* code_end;    // the end of the code page
    unsigned char* source;      // BUFFER bytes
    unsigned char* destination; // BUFFER bytes, a read-only page after them
};

Code_Run run{};

long Offset(unsigned long address, const unsigned char* base)
{
    return static_cast<long>(address - reinterpret_cast<unsigned long>(base));
}

void Print_Registers(const char* head, unsigned long rax, unsigned long rcx, unsigned long rsi,
                     unsigned long rdi)
{
    char line[256];
    int n = std::snprintf(line, sizeof line, "%s al=%02lx rcx=%lu rsi=%+ld rdi=%+ld", head,
                          rax & 0xFF, rcx, Offset(rsi, run.source + BUFFER / 2),
                          Offset(rdi, run.destination + BUFFER / 2));
    for (std::size_t i = 0; i < BUFFER && n > 0 && n < 200; ++i) {
        n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), "%s%02x",
                           i == 0 ? " dst=" : "", run.destination[i]);
    }
    line[n++] = '\n';
    if (write(1, line, static_cast<std::size_t>(n)) < 0) {
        _exit(3);
    }
}

// A page fault of the code or of its data: tells where, and ends the probe.
// A general protection fault (si_code SI_KERNEL) is not ours: it ends the
// probe with SIGSEGV as if there were no handler.
void On_Fault(int, siginfo_t* info, void* context)
{
    if (info->si_code == SI_KERNEL) {
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV); // pending until the handler returns
        return;
    }
    const auto address = reinterpret_cast<unsigned long>(info->si_addr);
    char head[96];
    const char* code = info->si_code == SEGV_MAPERR   ? "MAPERR"
                       : info->si_code == SEGV_ACCERR ? "ACCERR"
                                                      : "other";
    if (address == reinterpret_cast<unsigned long>(run.code_end)) {
        std::snprintf(head, sizeof head, "SIGSEGV %s at code end", code);
    } else {
        std::snprintf(head, sizeof head, "SIGSEGV %s at dst%+ld", code,
                      Offset(address, run.destination));
    }
    const greg_t* r = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
    Print_Registers(head, static_cast<unsigned long>(r[REG_RAX]),
                    static_cast<unsigned long>(r[REG_RCX]), static_cast<unsigned long>(r[REG_RSI]),
                    static_cast<unsigned long>(r[REG_RDI]));
    _exit(0);
}

unsigned char* Map(std::size_t size, int protection)
{
    void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        std::perror("vboard_probe: mmap");
        std::exit(2);
    }
    return static_cast<unsigned char*>(p);
}

void Run_Code(const char* hex, bool at_end, const char* const* operands)
{
    std::size_t size = std::strlen(hex) / 2;
    unsigned char bytes[64];
    if (size == 0 || size > sizeof bytes - 1) {
        std::fputs("vboard_probe: bad code\n", stderr);
        std::exit(2);
    }
    for (std::size_t i = 0; i < size; ++i) {
        const char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        bytes[i] = static_cast<unsigned char>(Number(pair, 16));
    }
    if (!at_end) {
        bytes[size++] = 0xC3; // ret
    }
    unsigned char* code = Map(2 * PAGE, PROT_READ | PROT_WRITE);
    munmap(code + PAGE, PAGE); // nothing mapped after the code page
    unsigned char* start = at_end ? code + PAGE - size : code;
    std::memcpy(start, bytes, size);
    mprotect(code, PAGE, PROT_READ | PROT_EXEC);
    run.code_end = code + PAGE;

    unsigned char* data = Map(3 * PAGE, PROT_READ | PROT_WRITE);
    run.source = data;
    for (std::size_t i = 0; i < BUFFER; ++i) {
        run.source[i] = static_cast<unsigned char>(0x70 + i); // 80 at the middle
    }
    run.destination = data + 2 * PAGE - BUFFER;
    mprotect(data + 2 * PAGE, PAGE, PROT_READ);

    struct sigaction action {};
    action.sa_sigaction = On_Fault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);

    unsigned long rax = Number(operands[1], 16);
    unsigned long rcx = Number(operands[2], 10);
    unsigned long rdx = Number(operands[0], 16);
    auto rsi = reinterpret_cast<unsigned long>(run.source + BUFFER / 2);
    auto rdi = reinterpret_cast<unsigned long>(run.destination + BUFFER / 2);
    // Below the red zone, as a call from inline assembly must be.
    asm volatile("sub $128, %%rsp\n\tcall *%[code]\n\tadd $128, %%rsp"
                 : "+a"(rax), "+c"(rcx), "+d"(rdx), "+S"(rsi), "+D"(rdi)
                 : [code] "r"(start)
                 : "memory", "cc");
    Print_Registers("regs", rax, rcx, rsi, rdi);
}

// --- execve from a thread ------------------------------------------------------------

void Exec_From_Thread(const char* who, std::uint16_t first, unsigned count, char** rest)
{
    int leader_done[2];
    if (pipe(leader_done) != 0) {
        std::exit(2);
    }
    const bool thread_asks = std::strcmp(who, "thread") == 0;
    std::thread second([&] {
        if (thread_asks) {
            std::printf("ioperm=%d\n", Port_Permission(first, count, 1));
        } else {
            char done = 0;
            if (read(leader_done[0], &done, 1) != 1) {
                std::exit(2);
            }
        }
        std::fflush(stdout);
        rest[-1] = const_cast<char*>("vboard_probe");
        execv("/proc/self/exe", rest - 1);
        std::perror("vboard_probe: exec");
        std::exit(2);
    });
    if (!thread_asks) {
        std::printf("ioperm=%d\n", Port_Permission(first, count, 1));
        std::fflush(stdout);
        if (write(leader_done[1], "x", 1) != 1) {
            std::exit(2);
        }
    }
    second.join(); // never returns: the execve ends this thread
}

} // namespace

// The board's levels through the library: the levels-only read, then a
// snapshot for comparison.
void Read_Levels()
{
    zr4dido* board = zr4dido_open();
    if (board == nullptr) {
        std::printf("open: %s\n", zr4dido_strerror(errno));
        return;
    }
    std::uint8_t levels = 0;
    zr4dido_snapshot snapshot{};
    const int read = zr4dido_read_levels(board, &levels);
    const int taken = zr4dido_read_snapshot(board, &snapshot);
    zr4dido_close(board);
    if (read != 0 || taken != 0) {
        std::printf("read: %s\n", zr4dido_strerror(read != 0 ? read : taken));
        return;
    }
    std::printf("levels=%02x snapshot=%02x/%02x\n", levels, snapshot.inputs, snapshot.levels);
}

int main(int argc, char* argv[])
{
    // Line by line, so that what was printed survives a fault that ends it.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* under_vboard = std::getenv("VBOARD");
    if (under_vboard == nullptr || std::strcmp(under_vboard, "1") != 0) {
        std::fputs("vboard_probe: runs only under vboard\n", stderr);
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        const char* op = argv[i];
        const auto need = [&](int n) {
            if (i + n >= argc) {
                std::fprintf(stderr, "vboard_probe: %s needs %d operands\n", op, n);
                std::exit(2);
            }
        };
        if (std::strcmp(op, "ioperm") == 0) {
            need(3);
            const int r =
                Port_Permission(Port(argv[i + 1]), static_cast<unsigned>(Number(argv[i + 2], 10)),
                                static_cast<int>(Number(argv[i + 3], 10)));
            std::printf("ioperm=%d\n", r);
            i += 3;
        } else if (std::strcmp(op, "ioperm64") == 0 || std::strcmp(op, "x32-ioperm") == 0) {
            need(3);
            constexpr long X32_SYSCALL_BIT = 0x40000000;
            const long number = op[0] == 'x' ? X32_SYSCALL_BIT | SYS_ioperm : SYS_ioperm;
            errno = 0;
            const long r = syscall(number, Number(argv[i + 1], 16), Number(argv[i + 2], 10),
                                   Number(argv[i + 3], 16));
            std::printf("ioperm=%ld %s\n", r, r == 0 ? "0" : strerrorname_np(errno));
            i += 3;
        } else if (std::strcmp(op, "iopl") == 0) {
            need(1);
            std::printf("iopl=%ld\n", syscall(SYS_iopl, Number(argv[++i], 10)));
        } else if (std::strcmp(op, "out") == 0) {
            need(2);
            Port_Write(Port(argv[i + 1]), static_cast<std::uint8_t>(Number(argv[i + 2], 16)));
            i += 2;
        } else if (std::strcmp(op, "in") == 0) {
            need(1);
            std::printf("in=%02x\n", Port_Read(Port(argv[++i])));
        } else if (std::strcmp(op, "fork") == 0) {
            std::fflush(stdout);
            const pid_t child = fork();
            if (child > 0) {
                int status = 0;
                waitpid(child, &status, 0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        } else if (std::strcmp(op, "crash") == 0) {
            std::fflush(stdout);
            // A store to a read-only page: a genuine fault, not a port access.
            void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        } else if (std::strcmp(op, "kill") == 0) {
            need(1);
            std::fflush(stdout);
            raise(static_cast<int>(Number(argv[++i], 10)));
        } else if (std::strcmp(op, "exec") == 0) {
            need(1);
            std::fflush(stdout);
            execv(argv[i + 1], argv + i + 1);
            std::perror("vboard_probe: exec");
            return 2;
        } else if (std::strcmp(op, "thread-exec") == 0) {
            need(4);
            Exec_From_Thread(argv[i + 1], Port(argv[i + 2]),
                             static_cast<unsigned>(Number(argv[i + 3], 10)), argv + i + 4);
        } else if (std::strcmp(op, "code") == 0 || std::strcmp(op, "code-at-end") == 0) {
            need(4);
            Run_Code(argv[i + 1], op[4] == '-', argv + i + 2);
            i += 4;
        } else if (std::strcmp(op, "levels") == 0) {
            Read_Levels();
        } else if (std::strcmp(op, "exit") == 0) {
            need(1);
            return static_cast<int>(Number(argv[++i], 10));
        } else {
            std::fprintf(stderr, "vboard_probe: unknown operation %s\n", op);
            return 2;
        }
    }
    return 0;
}
