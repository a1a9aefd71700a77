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
//     exec PROGRAM [ARG]...   replaces itself with PROGRAM (the rest of the line)
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform_io.h"

namespace {

unsigned long Number(const char* text, int base)
{
    return std::strtoul(text, nullptr, base);
}

std::uint16_t Port(const char* text)
{
    return static_cast<std::uint16_t>(Number(text, 16));
}

} // namespace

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
