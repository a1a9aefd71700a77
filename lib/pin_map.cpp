// The board's pin map: the one table that says where each of the eight pins
// lies in the controller. Everything that needs a pin's place reads it here.
#include <cerrno>
#include <cstdint>

#include "sio_protocol.h"
#include "zr4dido.h"

namespace {

constexpr zr4dido_pin_location Group3(std::uint8_t bit)
{
    return {.ldn = GPIO_LDN,
            .group = 3,
            .io_reg = GPIO3_IO_REG,
            .data_reg = GPIO3_DATA_REG,
            .bit = bit};
}
constexpr zr4dido_pin_location Group4(std::uint8_t bit)
{
    return {.ldn = GPIO_LDN,
            .group = 4,
            .io_reg = GPIO4_IO_REG,
            .data_reg = GPIO4_DATA_REG,
            .bit = bit};
}

// In board order. Output 04 lies in group 3, beside the inputs.
constexpr zr4dido_pin_info PINS[ZR4DIDO_PIN_COUNT] = {
    {.number = 1, .label = "GPO1", .where = Group4(2)},
    {.number = 2, .label = "GPO2", .where = Group4(1)},
    {.number = 3, .label = "GPO3", .where = Group4(0)},
    {.number = 4, .label = "GPO4", .where = Group3(7)},
    {.number = 11, .label = "GPI1", .where = Group3(6)},
    {.number = 12, .label = "GPI2", .where = Group3(5)},
    {.number = 13, .label = "GPI3", .where = Group3(4)},
    {.number = 14, .label = "GPI4", .where = Group3(3)},
};

} // namespace

extern "C" const zr4dido_pin_info* zr4dido_pin(int index)
{
    return index >= 0 && index < ZR4DIDO_PIN_COUNT ? &PINS[index] : nullptr;
}

extern "C" int zr4dido_pin_index(int number)
{
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        if (PINS[i].number == number) {
            return i;
        }
    }
    return -EINVAL;
}
