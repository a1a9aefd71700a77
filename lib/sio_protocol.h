// The configuration-port protocol of the board's Super I/O controller: the
// registers the library uses, by name, and the helpers that speak it. As in
// the kernel's Super I/O drivers, every helper takes the configuration base
// port: the index port, with the data port right after it.
#pragma once

#include <cstdint>

#include "sio_registers.h"

// Single steps, for building sessions.
void Sio_Enter(std::uint16_t base);
void Sio_Exit(std::uint16_t base);
void Sio_Select_Device(std::uint16_t base, std::uint8_t ldn);
// index <- reg, data -> the value returned.
std::uint8_t Sio_Read(std::uint16_t base, std::uint8_t reg);
// index <- reg, data <- value.
void Sio_Write(std::uint16_t base, std::uint8_t reg, std::uint8_t value);
// data <- value, to the register selected last.
void Sio_Write_Data(std::uint16_t base, std::uint8_t value);

// Complete cycles: each enters configuration mode and leaves it again.

// Bit `bit` of register `reg` of device `ldn`, as 0 or 1 (7 accesses).
std::uint8_t Sio_Read_Bit(std::uint16_t base, std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit);

// Replaces bit `bit` of register `reg` of device `ldn` with `value` (0 or 1,
// shifted into place as given) and writes the other bits back as read; the
// register index is written once (8 accesses).
void Sio_Write_Bit(std::uint16_t base, std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit,
                   std::uint8_t value);

// Sets the enable bits of GPIO groups 3 and 4 in one write of register 0x30
// of the GPIO device, writing its index again before the write (9 accesses).
void Sio_Enable_Gpio_Groups(std::uint16_t base);

// The chip identification: register 0x20 high, 0x21 low; no device is
// selected (7 accesses).
std::uint16_t Sio_Read_Chip_Id(std::uint16_t base);
