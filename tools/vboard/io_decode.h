// Decodes the x86 port I/O instruction at a faulting instruction pointer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

enum class Io_Kind {
    not_io,   // not a port I/O instruction: the fault is someone else's
    byte_in,  // in al,imm8 / in al,dx
    byte_out, // out imm8,al / out dx,al
    wide,     // 16- or 32-bit in/out: not modelled
    string,   // ins/outs, with or without rep: not modelled
};

struct Io_Instruction {
    Io_Kind kind;
    std::uint16_t port;  // meaningful for every kind but not_io
    std::uint8_t length; // bytes to skip when it is carried out
};

// `code` holds `size` bytes at the instruction pointer; `rdx` is the
// register that supplies the port of the dx forms.
Io_Instruction Decode_Io(const std::uint8_t* code, std::size_t size, std::uint64_t rdx);

} // namespace vboard
