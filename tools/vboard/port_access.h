// What a traced program's port access does: its ioperm and iopl calls are
// answered here, and each IN/OUT that faulted for want of real permission is
// carried out on the controller model.
#pragma once

#include <bitset>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "board_store.h"
#include "sio_model.h"

namespace vboard {

constexpr unsigned PORT_SPACE = 0x10000;

// The ports one thread holds permission for.
using Port_Set = std::bitset<PORT_SPACE>;

struct Port_Policy {
    bool refuse_all = false;
    std::vector<std::uint16_t> refused_ports; // refuse requests covering these
};

// Set in the number of a system call made through the x32 interface.
constexpr unsigned long long X32_SYSCALL_BIT = 0x40000000;

struct Port_Machine {
    Port_Policy policy;
    bool x32 = false; // whether the kernel runs x32 system calls
    Board_Store store;
    sio_model::Board board{};
};

// Whether the kernel carries out system calls made through the x32 interface
// (where it does not, they fail with ENOSYS).
bool Kernel_Runs_X32();

// `pid` is stopped at an ioperm or iopl call the system call filter handed
// over: answers it in place of the kernel and updates `ports`.
void Answer_Port_Syscall(Port_Machine& machine, pid_t pid, Port_Set& ports);

// `pid` is stopped with a SIGSEGV. When it was raised by a byte IN, OUT,
// INS or OUTS on a port in `ports`, carries the access out, steps over the
// instruction and returns true. Otherwise (another fault, a port without
// permission, wider I/O, logged as a violation) returns false and the fault
// stands; for string I/O that meets memory it may not use, the fault becomes
// the page fault the processor would have raised there.
bool Carry_Out_Port_Access(Port_Machine& machine, pid_t pid, const Port_Set& ports);

} // namespace vboard
