#include "port_access.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>

#include "io_decode.h"
#include "trace_log.h"

namespace vboard {

namespace {

bool Refused(const Port_Policy& policy, unsigned first, unsigned count)
{
    if (policy.refuse_all) {
        return true;
    }
    return std::any_of(policy.refused_ports.begin(), policy.refused_ports.end(),
                       [&](std::uint16_t p) { return p >= first && p < first + count; });
}

} // namespace

bool Kernel_Runs_X32()
{
    return syscall(X32_SYSCALL_BIT | SYS_getpid) > 0;
}

namespace {

// "0" or "-1 ENAME", as strace writes a result.
std::string Result_Text(long result)
{
    if (result == 0) {
        return "0";
    }
    const char* name = strerrorname_np(static_cast<int>(-result));
    return std::string("-1 ") + (name != nullptr ? name : "?");
}

// ioperm(from, num, turn_on): the kernel refuses only turning permission on.
long Ioperm(const Port_Machine& machine, const user_regs_struct& regs, Port_Set& ports)
{
    const unsigned long from = regs.rdi;
    const unsigned long num = regs.rsi;
    const bool on = static_cast<std::uint32_t>(regs.rdx) != 0; // an int argument
    long result = 0;
    if ((regs.orig_rax & X32_SYSCALL_BIT) != 0 && !machine.x32) {
        result = -ENOSYS;
    } else if (from + num <= from || from + num > PORT_SPACE) {
        result = -EINVAL;
    } else if (on &&
               Refused(machine.policy, static_cast<unsigned>(from), static_cast<unsigned>(num))) {
        result = -EPERM;
    } else {
        for (unsigned long p = from; p < from + num; ++p) {
            ports.set(p, on);
        }
    }
    Trace("ioperm(0x%lx, %lu, %d) = %s", from, num, on ? 1 : 0, Result_Text(result).c_str());
    return result;
}

// iopl(level): vboard never raises the level, so only 0 (no change) succeeds.
long Iopl(const Port_Machine& machine, const user_regs_struct& regs)
{
    constexpr unsigned MAX_LEVEL = 3;
    const auto level = static_cast<std::uint32_t>(regs.rdi); // an unsigned int argument
    long result = 0;
    if ((regs.orig_rax & X32_SYSCALL_BIT) != 0 && !machine.x32) {
        result = -ENOSYS;
    } else if (level > MAX_LEVEL) {
        result = -EINVAL;
    } else if (level > 0) {
        result = -EPERM;
    }
    Trace("iopl(%u) = %s", level, Result_Text(result).c_str());
    return result;
}

} // namespace

void Answer_Port_Syscall(Port_Machine& machine, pid_t pid, Port_Set& ports)
{
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return;
    }
    const long result = (regs.orig_rax & ~X32_SYSCALL_BIT) == SYS_ioperm
                            ? Ioperm(machine, regs, ports)
                            : Iopl(machine, regs);
    regs.orig_rax = static_cast<unsigned long long>(-1); // skip the system call
    regs.rax = static_cast<unsigned long long>(result);
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
}

namespace {

// An address in the tracee, as process_vm_readv takes it.
void* Tracee_Address(unsigned long long address)
{
    return reinterpret_cast<void*>(address); // NOLINT(performance-no-int-to-ptr)
}

// The bytes at `address` word by word with PTRACE_PEEKTEXT, which reads
// what the tracee may execute but not read, up to MAX_INSTRUCTION_LENGTH:
// an instruction at the end of the last page of a mapping is read as far as
// there is memory. Aligned words never straddle two pages.
std::size_t Peek_Code(pid_t pid, unsigned long long address, std::uint8_t* code)
{
    constexpr unsigned long long WORD = sizeof(long);
    std::size_t have = 0;
    unsigned long long word = address & ~(WORD - 1);
    std::size_t skip = address - word;
    while (have < MAX_INSTRUCTION_LENGTH) {
        errno = 0;
        const long value = ptrace(PTRACE_PEEKTEXT, pid, word, nullptr);
        if (errno != 0) {
            break;
        }
        std::uint8_t bytes[WORD];
        std::memcpy(bytes, &value, WORD);
        for (std::size_t b = skip; b < WORD && have < MAX_INSTRUCTION_LENGTH; ++b) {
            code[have++] = bytes[b];
        }
        skip = 0;
        word += WORD;
    }
    return have;
}

// The readable bytes at `address`, up to MAX_INSTRUCTION_LENGTH, in one
// process_vm_readv: two pieces split where the page ends, since the call
// stops at the first piece it cannot read. Fewer bytes (the end of a
// mapping, or code that may be executed but not read) are read again with
// Peek_Code, which tells the two apart.
std::size_t Read_Code(pid_t pid, unsigned long long address, std::uint8_t* code)
{
    constexpr unsigned long long PAGE = 4096; // x86-64's smallest page
    const unsigned long long page_end = (address | (PAGE - 1)) + 1;
    const std::size_t first =
        std::min<unsigned long long>(MAX_INSTRUCTION_LENGTH, page_end - address);
    iovec local{code, MAX_INSTRUCTION_LENGTH};
    iovec remote[2] = {{Tracee_Address(address), first},
                       {Tracee_Address(page_end), MAX_INSTRUCTION_LENGTH - first}};
    const unsigned long pieces = first < MAX_INSTRUCTION_LENGTH ? 2 : 1;
    if (process_vm_readv(pid, &local, 1, remote, pieces, 0) ==
        static_cast<ssize_t>(MAX_INSTRUCTION_LENGTH)) {
        return MAX_INSTRUCTION_LENGTH;
    }
    return Peek_Code(pid, address, code);
}

// One byte of the tracee's memory, with the access rights the processor
// would check (unlike PTRACE_POKEDATA, which writes read-only pages).
bool Read_Byte(pid_t pid, unsigned long long address, std::uint8_t& value)
{
    iovec local{&value, 1};
    iovec remote{Tracee_Address(address), 1};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == 1;
}

bool Write_Byte(pid_t pid, unsigned long long address, std::uint8_t value)
{
    iovec local{&value, 1};
    iovec remote{Tracee_Address(address), 1};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == 1;
}

// Whether the processor takes `address` at all: outside the canonical range
// it raises a general protection fault, not a page fault.
bool Canonical(unsigned long long address)
{
    const unsigned long long top = address >> 47;
    return top == 0 || top == 0x1FFFF;
}

// Turns the pending SIGSEGV into the page fault the processor would have
// raised at `address` (when the address is canonical).
void Become_Page_Fault(pid_t pid, unsigned long long address, bool mapped)
{
    if (!Canonical(address)) {
        return;
    }
    siginfo_t info{};
    info.si_signo = SIGSEGV;
    info.si_code = mapped ? SEGV_ACCERR : SEGV_MAPERR;
    info.si_addr = Tracee_Address(address);
    ptrace(PTRACE_SETSIGINFO, pid, nullptr, &info);
}

// ins and outs, byte by byte as the processor does them: one port access
// per byte, rdi (ins) or rsi (outs) moving by one in the direction of the
// direction flag, rcx counting down with rep. A large count is done in
// pieces: the instruction pointer stays until the count is done, so the
// instruction faults again for the next piece, and signals get through in
// between, as with an interrupted rep on the processor.
bool String_Io(Port_Machine& machine, pid_t pid, const Io_Instruction& io, user_regs_struct& regs)
{
    constexpr unsigned long long DIRECTION_FLAG = 0x400;
    constexpr unsigned long long MAX_PIECE = 4096;
    const unsigned long long mask = io.address32 ? 0xFFFFFFFFULL : ~0ULL;
    const bool out = io.kind == Io_Kind::out;
    const unsigned long long base = !out                           ? 0
                                    : io.segment == Io_Segment::fs ? regs.fs_base
                                    : io.segment == Io_Segment::gs ? regs.gs_base
                                                                   : 0;
    const unsigned long long step = (regs.eflags & DIRECTION_FLAG) != 0 ? mask : 1; // -1 or +1
    unsigned long long left = io.rep ? regs.rcx & mask : 1;
    bool faulted = false;
    {
        const Store_Lock lock(machine.store);
        for (unsigned long long n = 0; n < MAX_PIECE && left > 0; ++n) {
            unsigned long long& pointer = out ? regs.rsi : regs.rdi;
            const unsigned long long address = base + (pointer & mask);
            std::uint8_t value = 0;
            const bool readable = Read_Byte(pid, address, value);
            if (!readable || (!out && !Write_Byte(pid, address, value))) {
                Trace("fault: %s at 0x%llx, which is not %s", out ? "outsb" : "insb", address,
                      out ? "readable" : "writable");
                Become_Page_Fault(pid, address, readable);
                faulted = true;
                break;
            }
            if (out) {
                sio_model::Write_Port(machine.board, io.port, value);
                Trace("out 0x%x 0x%02x", io.port, value);
            } else {
                value = sio_model::Read_Port(machine.board, io.port);
                Write_Byte(pid, address, value);
                Trace("in 0x%x 0x%02x", io.port, value);
            }
            pointer = (pointer + step) & mask;
            --left;
            if (io.rep) {
                regs.rcx = left;
            }
        }
    }
    if (left == 0) {
        regs.rip += io.length;
    }
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return !faulted;
}

} // namespace

bool Carry_Out_Port_Access(Port_Machine& machine, pid_t pid, const Port_Set& ports)
{
    siginfo_t info{};
    if (ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0 || info.si_code != SI_KERNEL) {
        return false;
    }
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
        return false;
    }
    std::uint8_t code[MAX_INSTRUCTION_LENGTH];
    const Io_Instruction io = Decode_Io(code, Read_Code(pid, regs.rip, code), regs.rdx);
    if (io.kind == Io_Kind::not_io) {
        return false;
    }
    const bool out = io.kind == Io_Kind::out;
    if (io.width != 1) {
        Trace("violation: wide I/O at port 0x%x (only byte I/O is modelled)", io.port);
        return false;
    }
    if (!ports.test(io.port)) {
        Trace("violation: %s 0x%x without permission",
              io.string ? (out ? "outsb" : "insb") : (out ? "out" : "in"), io.port);
        return false;
    }
    if (io.string) {
        return String_Io(machine, pid, io, regs);
    }
    {
        const Store_Lock lock(machine.store);
        if (out) {
            const auto value = static_cast<std::uint8_t>(regs.rax & 0xFF);
            sio_model::Write_Port(machine.board, io.port, value);
            Trace("out 0x%x 0x%02x", io.port, value);
        } else {
            const std::uint8_t value = sio_model::Read_Port(machine.board, io.port);
            regs.rax = (regs.rax & ~0xFFULL) | value;
            Trace("in 0x%x 0x%02x", io.port, value);
        }
    }
    regs.rip += io.length;
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return true;
}

} // namespace vboard
