#include "io_decode.h"

namespace vboard {

namespace {

constexpr std::uint8_t OPERAND_SIZE_PREFIX = 0x66;
constexpr std::uint8_t ADDRESS_SIZE_PREFIX = 0x67;
constexpr std::uint8_t REP_PREFIX = 0xF3;
constexpr std::uint8_t REPNE_PREFIX = 0xF2;
constexpr std::uint8_t FS_PREFIX = 0x64;
constexpr std::uint8_t GS_PREFIX = 0x65;

bool Is_Rex(std::uint8_t b)
{
    return (b & 0xF0) == 0x40;
}

// es, cs, ss, ds: no effect in 64-bit mode.
bool Is_Flat_Segment_Prefix(std::uint8_t b)
{
    return b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E;
}

// A lock prefix makes IN and OUT undefined (SIGILL, never a SIGSEGV), so it
// is not accepted here.
bool Is_Prefix(std::uint8_t b)
{
    return b == OPERAND_SIZE_PREFIX || b == ADDRESS_SIZE_PREFIX || b == REP_PREFIX ||
           b == REPNE_PREFIX || b == FS_PREFIX || b == GS_PREFIX || Is_Flat_Segment_Prefix(b) ||
           Is_Rex(b);
}

} // namespace

Io_Instruction Decode_Io(const std::uint8_t* code, std::size_t size, std::uint64_t rdx)
{
    const auto dx_port = static_cast<std::uint16_t>(rdx & 0xFFFF);
    Io_Instruction io{Io_Kind::not_io, 1, false, false, false, Io_Segment::flat, dx_port, 0};
    if (size > MAX_INSTRUCTION_LENGTH) {
        size = MAX_INSTRUCTION_LENGTH;
    }
    bool operand_size = false; // 0x66: 16-bit transfers for the wide forms
    bool rep = false;
    std::size_t i = 0;
    for (; i < size && Is_Prefix(code[i]); ++i) {
        operand_size = operand_size || code[i] == OPERAND_SIZE_PREFIX;
        io.address32 = io.address32 || code[i] == ADDRESS_SIZE_PREFIX;
        rep = rep || code[i] == REP_PREFIX || code[i] == REPNE_PREFIX;
        if (code[i] == FS_PREFIX || code[i] == GS_PREFIX) {
            io.segment = code[i] == FS_PREFIX ? Io_Segment::fs : Io_Segment::gs;
        } else if (Is_Flat_Segment_Prefix(code[i])) {
            io.segment = Io_Segment::flat; // the last segment prefix counts
        }
    }
    if (i >= size) {
        return {Io_Kind::not_io, 0, false, false, false, Io_Segment::flat, 0, 0};
    }
    const std::uint8_t op = code[i];
    const std::uint8_t wide_width = operand_size ? 2 : 4;
    io.length = static_cast<std::uint8_t>(i + 1);
    switch (op) {
    case 0xE4: // in al,imm8
    case 0xE5: // in eax,imm8
    case 0xE6: // out imm8,al
    case 0xE7: // out imm8,eax
        if (i + 1 >= size) {
            return {Io_Kind::not_io, 0, false, false, false, Io_Segment::flat, 0, 0};
        }
        io.port = code[i + 1];
        io.length = static_cast<std::uint8_t>(i + 2);
        io.kind = op <= 0xE5 ? Io_Kind::in : Io_Kind::out;
        io.width = (op & 1) != 0 ? wide_width : 1;
        return io;
    case 0xEC: // in al,dx
    case 0xED: // in eax,dx
    case 0xEE: // out dx,al
    case 0xEF: // out dx,eax
        io.kind = op <= 0xED ? Io_Kind::in : Io_Kind::out;
        io.width = (op & 1) != 0 ? wide_width : 1;
        return io;
    case 0x6C: // insb
    case 0x6D: // insw/insd
    case 0x6E: // outsb
    case 0x6F: // outsw/outsd
        io.kind = op <= 0x6D ? Io_Kind::in : Io_Kind::out;
        io.width = (op & 1) != 0 ? wide_width : 1;
        io.string = true;
        io.rep = rep;
        return io;
    default: return {Io_Kind::not_io, 0, false, false, false, Io_Segment::flat, 0, 0};
    }
}

} // namespace vboard
