#include "port_access.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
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
    std::uint8_t code[16];
    for (std::size_t i = 0; i < sizeof code; i += sizeof(long)) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKTEXT, pid, regs.rip + i, nullptr);
        if (errno != 0) {
            return false;
        }
        std::memcpy(code + i, &word, sizeof word);
    }
    const Io_Instruction io = Decode_Io(code, sizeof code, regs.rdx);
    switch (io.kind) {
    case Io_Kind::not_io: return false;
    case Io_Kind::wide:
    case Io_Kind::string:
        Trace("violation: %s I/O at port 0x%x (only byte I/O is modelled)",
              io.kind == Io_Kind::wide ? "wide" : "string", io.port);
        return false;
    case Io_Kind::byte_in:
    case Io_Kind::byte_out: break;
    }
    const bool out = io.kind == Io_Kind::byte_out;
    if (!ports.test(io.port)) {
        Trace("violation: %s 0x%x without permission", out ? "out" : "in", io.port);
        return false;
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
