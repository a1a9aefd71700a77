// The board's pin table: each pin's number, label, group and register place,
// in board order (the order of pin indexes). The library answers
// zr4dido_pin() and zr4dido_pin_index() from it; programs that never touch
// the ports (the socket's clients) name pins by it without linking the
// library. Pins have an index inside a program (0 to PIN_COUNT - 1, the bit
// of a snapshot's masks) and a number at its edges (1-4, 11-14: the board's,
// the protocol's, the configuration's, the console's); a function's name
// says which one it takes.
#pragma once

#include <cstdint>

#include "sio_registers.h"
#include "zr4dido.h"

namespace zr4::pins {

constexpr int PIN_COUNT = 8;
static_assert(PIN_COUNT == ZR4DIDO_PIN_COUNT, "the table and the public header disagree");

namespace detail {

constexpr Gpio_Group GROUP_3 = GPIO_GROUPS[0];
constexpr Gpio_Group GROUP_4 = GPIO_GROUPS[1];
static_assert(GROUP_3.number == 3 && GROUP_4.number == 4);

// Bit `bit` of the group's registers.
constexpr zr4dido_pin_location Place(const Gpio_Group& group, std::uint8_t bit)
{
    return {.ldn = GPIO_LDN,
            .group = group.number,
            .io_reg = group.io_reg,
            .data_reg = group.data_reg,
            .bit = bit};
}

} // namespace detail

// In board order. Output 04 lies in group 3, beside the inputs.
inline constexpr zr4dido_pin_info PINS[PIN_COUNT] = {
    {.number = 1, .label = "GPO1", .where = detail::Place(detail::GROUP_4, 2)},
    {.number = 2, .label = "GPO2", .where = detail::Place(detail::GROUP_4, 1)},
    {.number = 3, .label = "GPO3", .where = detail::Place(detail::GROUP_4, 0)},
    {.number = 4, .label = "GPO4", .where = detail::Place(detail::GROUP_3, 7)},
    {.number = 11, .label = "GPI1", .where = detail::Place(detail::GROUP_3, 6)},
    {.number = 12, .label = "GPI2", .where = detail::Place(detail::GROUP_3, 5)},
    {.number = 13, .label = "GPI3", .where = detail::Place(detail::GROUP_3, 4)},
    {.number = 14, .label = "GPI4", .where = detail::Place(detail::GROUP_3, 3)},
};

constexpr bool Valid_Index(int index)
{
    return index >= 0 && index < PIN_COUNT;
}

// The board's number of the pin with index `index`, or -1.
constexpr int Number_Of_Index(int index)
{
    return Valid_Index(index) ? PINS[index].number : -1;
}

// The index of the pin with board number `number`, or -1.
constexpr int Index_Of_Number(int number)
{
    for (int i = 0; i < PIN_COUNT; ++i) {
        if (PINS[i].number == number) {
            return i;
        }
    }
    return -1;
}

} // namespace zr4::pins
