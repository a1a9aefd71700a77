// Decodes the x86-64 port I/O instruction at a faulting instruction pointer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

// The longest instruction the processor accepts; a longer one faults
// before it is looked at.
constexpr std::size_t MAX_INSTRUCTION_LENGTH = 15;

enum class Io_Kind {
    not_io, // not a port I/O instruction: the fault is someone else's
    in,     // in, ins
    out,    // out, outs
};

// The segment of outs's source. In 64-bit mode only fs and gs have a base;
// es, cs, ss and ds overrides change nothing.
enum class Io_Segment { flat, fs, gs };

struct Io_Instruction {
    Io_Kind kind;
    std::uint8_t width;  // bytes per transfer: 1, 2 or 4
    bool string;         // ins (to es:rdi) or outs (from rsi)
    bool rep;            // string with rep (or repne): rcx transfers
    bool address32;      // 0x67: esi, edi and ecx in place of rsi, rdi and rcx
    Io_Segment segment;  // outs's source
    std::uint16_t port;  // meaningful for every kind but not_io
    std::uint8_t length; // bytes to skip when it is carried out
};

// `code` holds the `size` readable bytes at the instruction pointer (at
// most MAX_INSTRUCTION_LENGTH count); `rdx` supplies the port of the dx forms.
Io_Instruction Decode_Io(const std::uint8_t* code, std::size_t size, std::uint64_t rdx);

} // namespace vboard
