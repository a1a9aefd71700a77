#include "io_decode.h"

namespace vboard {

namespace {

constexpr std::uint8_t OPERAND_SIZE_PREFIX = 0x66;
constexpr std::uint8_t REP_PREFIX = 0xF3;
constexpr std::uint8_t REPNE_PREFIX = 0xF2;
constexpr std::size_t MAX_PREFIXES = 4;

bool Is_Rex(std::uint8_t b)
{
    return (b & 0xF0) == 0x40;
}

} // namespace

Io_Instruction Decode_Io(const std::uint8_t* code, std::size_t size, std::uint64_t rdx)
{
    const auto dx_port = static_cast<std::uint16_t>(rdx & 0xFFFF);
    std::size_t i = 0;
    bool operand_size = false; // 0x66: a 16-bit access
    while (i < size && i < MAX_PREFIXES &&
           (code[i] == OPERAND_SIZE_PREFIX || code[i] == REP_PREFIX || code[i] == REPNE_PREFIX ||
            Is_Rex(code[i]))) {
        operand_size = operand_size || code[i] == OPERAND_SIZE_PREFIX;
        ++i;
    }
    if (i >= size) {
        return {Io_Kind::not_io, 0, 0};
    }
    const std::uint8_t op = code[i];
    const auto length = static_cast<std::uint8_t>(i + 1);
    switch (op) {
    case 0xE4: // in al,imm8
    case 0xE6: // out imm8,al
    case 0xE5: // in eax,imm8
    case 0xE7: // out imm8,eax
    {
        if (i + 1 >= size) {
            return {Io_Kind::not_io, 0, 0};
        }
        const std::uint8_t port = code[i + 1];
        if ((op & 1) != 0 || operand_size) {
            return {Io_Kind::wide, port, static_cast<std::uint8_t>(length + 1)};
        }
        return {op == 0xE4 ? Io_Kind::byte_in : Io_Kind::byte_out, port,
                static_cast<std::uint8_t>(length + 1)};
    }
    case 0xEC: // in al,dx
    case 0xEE: // out dx,al
        if (operand_size) {
            return {Io_Kind::wide, dx_port, length};
        }
        return {op == 0xEC ? Io_Kind::byte_in : Io_Kind::byte_out, dx_port, length};
    case 0xED: // in eax,dx
    case 0xEF: // out dx,eax
        return {Io_Kind::wide, dx_port, length};
    case 0x6C: // insb
    case 0x6D: // insw/insd
    case 0x6E: // outsb
    case 0x6F: // outsw/outsd
        return {Io_Kind::string, dx_port, length};
    default: return {Io_Kind::not_io, 0, 0};
    }
}

} // namespace vboard
