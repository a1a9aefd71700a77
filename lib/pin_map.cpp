// The public calls on the board's pin map, answered from the one table
// (modules/pins/pin_table.h) that the socket's clients read too.
#include <cerrno>

#include "pin_table.h"
#include "zr4dido.h"

namespace pins = zr4::pins;

extern "C" const zr4dido_pin_info* zr4dido_pin(int index)
{
    return pins::Valid_Index(index) ? &pins::PINS[index] : nullptr;
}

extern "C" int zr4dido_pin_index(int number)
{
    const int index = pins::Index_Of_Number(number);
    return index >= 0 ? index : -EINVAL;
}
