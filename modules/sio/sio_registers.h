// The register map of the board's Super I/O controller, written once for
// the library, which speaks to it, and for vboard's model of it.
#pragma once

#include <cstdint>

#include "zr4dido.h"

// Configuration addresses and the protocol's global registers.
// A pair is an index port (keys, register index) and the data port right
// after it: the board's pair is 0x2E/0x2F.
constexpr std::uint16_t SIO_INDEX_PORT = ZR4DIDO_BOARD_INDEX_PORT;
constexpr std::uint16_t SIO_ALT_INDEX_PORT = ZR4DIDO_OTHER_INDEX_PORT; // the other usual address
constexpr unsigned SIO_PORT_COUNT = 2;       // ports in one pair (index and data)
constexpr std::uint8_t SIO_ENTER_KEY = 0x87; // written twice: enter configuration mode
constexpr std::uint8_t SIO_EXIT_KEY = 0xAA;  // written once: leave configuration mode
constexpr std::uint8_t SIO_LDN_REG = 0x07;   // global: logical device select
constexpr std::uint8_t SIO_CHIP_ID_HIGH_REG = 0x20;
constexpr std::uint8_t SIO_CHIP_ID_LOW_REG = 0x21;

// The GPIO logical device and the registers of the two groups that carry the
// board's pins. In both groups a direction bit of 1 means input and a data
// bit of 1 means high.
constexpr std::uint8_t GPIO_LDN = 7;
constexpr std::uint8_t GPIO_ENABLE_REG = 0x30;  // one enable bit per GPIO group
constexpr std::uint8_t GPIO_ENABLE_MASK = 0x18; // groups 3 and 4
constexpr std::uint8_t GPIO3_IO_REG = 0xEC;     // group 3 I/O select
constexpr std::uint8_t GPIO3_DATA_REG = 0xED;   // group 3 data
constexpr std::uint8_t GPIO4_IO_REG = 0xF0;     // group 4 I/O select
constexpr std::uint8_t GPIO4_DATA_REG = 0xF1;   // group 4 data

struct Gpio_Group {
    std::uint8_t number;
    std::uint8_t io_reg;
    std::uint8_t data_reg;
};

// The groups the board's pins lie in, in the order a snapshot reads them.
constexpr int GPIO_GROUP_COUNT = 2;
inline constexpr Gpio_Group GPIO_GROUPS[GPIO_GROUP_COUNT] = {
    {3, GPIO3_IO_REG, GPIO3_DATA_REG},
    {4, GPIO4_IO_REG, GPIO4_DATA_REG},
};
