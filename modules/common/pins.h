#pragma once

#include "zr4dido.h"

#include <cstdio>
#include <string>

namespace zr4::common {

// A pin as people write it: its number in two digits ("01", "14").
inline std::string Pin_Label(int number)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", number);
    return text;
}

// Calls visit(index) for each pin index whose bit is set in mask, in order.
template <typename Visit> void For_Each_Pin(unsigned mask, Visit&& visit)
{
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        if ((mask >> i & 1U) != 0) {
            visit(i);
        }
    }
}

} // namespace zr4::common
