#include "safe_levels.h"

namespace zr4::didod {

std::optional<Safe_Level> Parse_Safe_Level(std::string_view text)
{
    if (text == "0") {
        return Safe_Level::Low;
    }
    if (text == "1") {
        return Safe_Level::High;
    }
    if (text == "hold") {
        return Safe_Level::Hold;
    }
    return std::nullopt;
}

const char* Safe_Level_Text(Safe_Level level)
{
    switch (level) {
    case Safe_Level::Low: return "0";
    case Safe_Level::High: return "1";
    case Safe_Level::Hold: return "hold";
    }
    return "?";
}

Safe_Write Plan_Safe_Write(const zr4dido_snapshot& snapshot, const Safe_Levels& safe)
{
    Safe_Write plan;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        if ((snapshot.inputs >> i & 1) != 0) {
            continue;
        }
        const Safe_Level level = safe.at(static_cast<std::size_t>(i));
        const int number = zr4dido_pin(i)->number;
        if (!plan.text.empty()) {
            plan.text += ' ';
        }
        if (number < 10) {
            plan.text += '0';
        }
        plan.text.append(std::to_string(number)).append("=").append(Safe_Level_Text(level));
        if (level != Safe_Level::Hold) {
            plan.numbers.at(plan.count) = number;
            plan.levels.at(plan.count) = level == Safe_Level::High ? 1 : 0;
            ++plan.count;
        }
    }
    return plan;
}

} // namespace zr4::didod
