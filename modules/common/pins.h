#pragma once

#include <cstdio>
#include <string>

#include "pin_table.h"

namespace zr4::common {

// A pin as people write it: its board number in two digits ("01", "14").
inline std::string Text_Of_Number(int number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

// The same for the pin with index `index` ("01" for index 0).
inline std::string Text_Of_Index(int index)
{
    return Text_Of_Number(pins::Number_Of_Index(index));
}

// Calls visit(index) for each pin index whose bit is set in mask, in order.
template <typename Visit> void For_Each_Pin(unsigned mask, Visit&& visit)
{
    for (int i = 0; i < pins::PIN_COUNT; ++i) {
        if ((mask >> i & 1U) != 0) {
            visit(i);
        }
    }
}

} // namespace zr4::common
