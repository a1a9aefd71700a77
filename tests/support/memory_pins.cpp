#include "memory_pins.h"

#include <cerrno>
#include <cstdio>

namespace zr4::didod {

Memory_Pins::Memory_Pins(std::uint8_t inputs, std::uint8_t levels)
    : live_{inputs, levels}, snapshot_{inputs, levels}
{
}

std::uint32_t Memory_Pins::Edge_Count(int index) const
{
    return edges_.at(static_cast<std::size_t>(index));
}

void Memory_Pins::Clear_Edge_Count(int index)
{
    edges_.at(static_cast<std::size_t>(index)) = 0;
}

int Memory_Pins::Set_Outputs(const int* pins, const int* levels, unsigned count)
{
    // The library's rules: refused as a whole, nothing written.
    std::uint8_t mask = 0;
    std::uint8_t values = 0;
    for (unsigned i = 0; i < count; ++i) {
        const int index = zr4dido_pin_index(pins[i]);
        if (index < 0 || (levels[i] != 0 && levels[i] != 1) || (mask >> index & 1) != 0) {
            return -EINVAL;
        }
        mask = static_cast<std::uint8_t>(mask | 1u << index);
        values = static_cast<std::uint8_t>(values | levels[i] << index);
    }
    if ((mask & live_.inputs) != 0) {
        return -EPERM;
    }
    if (failures_ > 0) {
        --failures_;
        return failure_code_;
    }
    live_.levels = static_cast<std::uint8_t>((live_.levels & ~mask) | values);
    ++writes_;
    return 0;
}

void Memory_Pins::Log(const char* line)
{
    if (echo_log) {
        std::fprintf(stderr, "%s\n", line);
    }
    if (log.size() >= max_log) {
        log.erase(log.begin());
    }
    log.emplace_back(line);
}

void Memory_Pins::Poll()
{
    const auto changed = static_cast<std::uint8_t>(live_.levels ^ snapshot_.levels);
    for (int i = 0; i < 8; ++i) {
        if ((changed >> i & 1) != 0) {
            ++edges_[static_cast<std::size_t>(i)];
        }
    }
    snapshot_ = live_;
}

void Memory_Pins::Set_Live(std::uint8_t inputs, std::uint8_t levels)
{
    live_ = {inputs, levels};
}

void Memory_Pins::Fail_Writes(int count, int code)
{
    failures_ = count;
    failure_code_ = code;
}

} // namespace zr4::didod
