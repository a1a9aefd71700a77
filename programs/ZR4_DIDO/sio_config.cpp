#include "sio_config.h"

#include <cstdio>

#include "platform_io.h"

namespace {

void Enter_Config_Mode_At(std::uint16_t index_port)
{
    Port_Write(index_port, SIO_ENTER_KEY);
    Port_Write(index_port, SIO_ENTER_KEY);
}

void Exit_Config_Mode_At(std::uint16_t index_port)
{
    Port_Write(index_port, SIO_EXIT_KEY);
}

} // namespace

void Enter_Config_Mode()
{
    Enter_Config_Mode_At(SIO_INDEX_PORT);
}

void Exit_Config_Mode()
{
    Exit_Config_Mode_At(SIO_INDEX_PORT);
}

void Select_Logical_Device(std::uint8_t ldn)
{
    Port_Write(SIO_INDEX_PORT, SIO_LDN_REG);
    Port_Write(SIO_DATA_PORT, ldn);
}

std::uint8_t Read_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit)
{
    Enter_Config_Mode();
    Select_Logical_Device(ldn);
    Port_Write(SIO_INDEX_PORT, reg);
    const std::uint8_t v = Port_Read(SIO_DATA_PORT);
    Exit_Config_Mode();
    return static_cast<std::uint8_t>((v & (1U << bit)) >> bit);
}

void Write_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit, std::uint8_t value)
{
    Enter_Config_Mode();
    Select_Logical_Device(ldn);
    Port_Write(SIO_INDEX_PORT, reg);
    const std::uint8_t old = Port_Read(SIO_DATA_PORT);
    // `value` is shifted into place as given; callers pass 0 or 1.
    const unsigned updated = (old & ~(1U << bit)) | (static_cast<unsigned>(value) << bit);
    Port_Write(SIO_DATA_PORT, static_cast<std::uint8_t>(updated & 0xFFU));
    Exit_Config_Mode();
}

void Print_Permission_Error(const char* operation)
{
    std::fprintf(
        stderr,
        "%s: The caller of ioperm() needs root privilege to get the permission of IO ports.\n",
        operation);
}

int Init_GPIO_Controller()
{
    if (Port_Permission(SIO_INDEX_PORT, SIO_PORT_COUNT, 1) != 0) {
        Print_Permission_Error("Init_GPIO_Controller");
        return STATUS_NO_PERMISSION;
    }
    // Held for the rest of the command, so that no other ZR4_DIDO process
    // interleaves its cycles with ours.
    Port_Lock();
    Enter_Config_Mode();
    Select_Logical_Device(GPIO_LDN);
    Port_Write(SIO_INDEX_PORT, GPIO_ENABLE_REG);
    const std::uint8_t v = Port_Read(SIO_DATA_PORT);
    // The index is written again before the write; both enables in one write.
    Port_Write(SIO_INDEX_PORT, GPIO_ENABLE_REG);
    Port_Write(SIO_DATA_PORT, static_cast<std::uint8_t>(v | GPIO_ENABLE_MASK));
    Exit_Config_Mode();
    return 0;
}

int Release_GPIO_Controller()
{
    return Port_Permission(SIO_INDEX_PORT, SIO_PORT_COUNT, 0);
}

std::uint16_t Read_Chip_ID(std::uint16_t index_port)
{
    const auto data_port = static_cast<std::uint16_t>(index_port + 1);
    Enter_Config_Mode_At(index_port);
    Port_Write(index_port, SIO_CHIP_ID_HIGH_REG);
    const std::uint8_t high = Port_Read(data_port);
    Port_Write(index_port, SIO_CHIP_ID_LOW_REG);
    const std::uint8_t low = Port_Read(data_port);
    Exit_Config_Mode_At(index_port);
    return static_cast<std::uint16_t>(high * 256U + low);
}
