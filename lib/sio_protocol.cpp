/*
 * Speaks the Super I/O configuration protocol over an index/data port pair: each register access
 * writes the register number to the base port, then reads or writes the byte at base + 1. The
 * single steps only make sense inside a session that starts with Sio_Enter and ends with Sio_Exit.
 * The bit, enable and chip-ID helpers each run such a whole session themselves.
 */
#include "sio_protocol.h"

#include "platform_io.h"

namespace {

std::uint16_t Data_Port(std::uint16_t base)
{
    return static_cast<std::uint16_t>(base + 1);
}

} // namespace

void Sio_Enter(std::uint16_t base)
{
    // Entry takes the key twice on the index port, with no data-port access in between.
    Port_Write(base, SIO_ENTER_KEY);
    Port_Write(base, SIO_ENTER_KEY);
}

void Sio_Exit(std::uint16_t base)
{
    Port_Write(base, SIO_EXIT_KEY);
}

void Sio_Select_Device(std::uint16_t base, std::uint8_t ldn)
{
    Port_Write(base, SIO_LDN_REG);
    Port_Write(Data_Port(base), ldn);
}

std::uint8_t Sio_Read(std::uint16_t base, std::uint8_t reg)
{
    Port_Write(base, reg);
    return Port_Read(Data_Port(base));
}

void Sio_Write(std::uint16_t base, std::uint8_t reg, std::uint8_t value)
{
    Port_Write(base, reg);
    Sio_Write_Data(base, value);
}

void Sio_Write_Data(std::uint16_t base, std::uint8_t value)
{
    Port_Write(Data_Port(base), value);
}

std::uint8_t Sio_Read_Bit(std::uint16_t base, std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit)
{
    Sio_Enter(base);
    Sio_Select_Device(base, ldn);
    const std::uint8_t v = Sio_Read(base, reg);
    Sio_Exit(base);
    // Example: v = 0x28 and bit 3 give 0x28 & 0x08 = 0x08, which shifts right to 1.
    return static_cast<std::uint8_t>((v & (1U << bit)) >> bit);
}

void Sio_Write_Bit(std::uint16_t base, std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit,
                   std::uint8_t value)
{
    Sio_Enter(base);
    Sio_Select_Device(base, ldn);
    const std::uint8_t old = Sio_Read(base, reg);
    // Example: old 0xF0, bit 1, value 1 gives (0xF0 & ~0x02) | 0x02 = 0xF2.
    const unsigned updated = (old & ~(1U << bit)) | (static_cast<unsigned>(value) << bit);
    // Sio_Read left `reg` selected on the index port, so only the data write is needed here.
    Sio_Write_Data(base, static_cast<std::uint8_t>(updated & 0xFFU));
    Sio_Exit(base);
}

void Sio_Enable_Gpio_Groups(std::uint16_t base)
{
    Sio_Enter(base);
    Sio_Select_Device(base, GPIO_LDN);
    const std::uint8_t v = Sio_Read(base, GPIO_ENABLE_REG);
    // The OR keeps enable bits already set and only turns on those in GPIO_ENABLE_MASK.
    Sio_Write(base, GPIO_ENABLE_REG, static_cast<std::uint8_t>(v | GPIO_ENABLE_MASK));
    Sio_Exit(base);
}

std::uint16_t Sio_Read_Chip_Id(std::uint16_t base)
{
    Sio_Enter(base);
    const std::uint8_t high = Sio_Read(base, SIO_CHIP_ID_HIGH_REG);
    const std::uint8_t low = Sio_Read(base, SIO_CHIP_ID_LOW_REG);
    Sio_Exit(base);
    // Example: high 0x12 and low 0x34 give 0x1234.
    return static_cast<std::uint16_t>(high * 256U + low);
}
