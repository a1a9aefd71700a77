/*
 * Converts safe levels to and from their text, and plans the one write that takes the outputs to
 * their safe levels. Pins the snapshot marks as inputs are skipped. Every output is named in the
 * log text, but only low or high pins are added to the index and level arrays, so hold pins are
 * listed and not written.
 */
#include "safe_levels.h"

#include "pins.h"

namespace zr4::didod {

std::optional<Safe_Level> Parse_Safe_Level(std::string_view text)
{
    if (text == "0") {
        return Safe_Level::low;
    }
    if (text == "1") {
        return Safe_Level::high;
    }
    if (text == "hold") {
        return Safe_Level::hold;
    }
    return std::nullopt;
}

const char* Safe_Level_Text(Safe_Level level)
{
    switch (level) {
    case Safe_Level::low: return "0";
    case Safe_Level::high: return "1";
    case Safe_Level::hold: return "hold";
    }
    return "?";
}

Safe_Write Plan_Safe_Write(const zr4dido_snapshot& snapshot, const Safe_Levels& safe)
{
    Safe_Write plan;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        // A set bit in inputs marks an input pin.
        if ((snapshot.inputs >> i & 1) != 0) {
            continue;
        }
        const Safe_Level level = safe.at(static_cast<std::size_t>(i));
        if (!plan.text.empty()) {
            plan.text += ' ';
        }
        plan.text.append(common::Text_Of_Index(i)).append("=").append(Safe_Level_Text(level));
        if (level != Safe_Level::hold) {
            plan.indexes.at(plan.count) = i;
            plan.levels.at(plan.count) = level == Safe_Level::high ? 1 : 0;
            ++plan.count;
        }
    }
    return plan;
}

} // namespace zr4::didod
