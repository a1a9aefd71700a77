// The per-pin `safe` level: where an output goes when the daemon loses its
// contact with whoever drives it (a client's lease, the Modbus watchdog).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zr4dido.h"

namespace zr4::didod {

enum class Safe_Level : std::uint8_t { low, high, hold };

using Safe_Levels = std::array<Safe_Level, ZR4DIDO_PIN_COUNT>; // by pin index; default Low

// "0", "1", "hold".
std::optional<Safe_Level> Parse_Safe_Level(std::string_view text);
const char* Safe_Level_Text(Safe_Level level);

// The one several-outputs write that takes the outputs of `snapshot` to
// their safe levels; inputs are left out, hold pins too.
struct Safe_Write {
    std::array<int, ZR4DIDO_PIN_COUNT> indexes{};
    std::array<int, ZR4DIDO_PIN_COUNT> levels{};
    unsigned count = 0;
    std::string text; // "01=1 02=0 03=hold", every output; "" when there is none
};

Safe_Write Plan_Safe_Write(const zr4dido_snapshot& snapshot, const Safe_Levels& safe);

} // namespace zr4::didod
