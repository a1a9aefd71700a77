// Super I/O configuration access: port permission, the configuration-port
// protocol (enter/leave configuration mode, select a logical device, read or
// set one bit of a register), the GPIO group enable and the chip
// identification.
#pragma once

#include <cstdint>

constexpr std::uint16_t SIO_INDEX_PORT = 0x2E; // index port: keys and register index
constexpr std::uint16_t SIO_DATA_PORT = 0x2F;  // data port: always index port + 1
constexpr std::uint8_t SIO_ENTER_KEY = 0x87;   // written twice: enter configuration mode
constexpr std::uint8_t SIO_EXIT_KEY = 0xAA;    // written once: leave configuration mode
constexpr std::uint8_t SIO_LDN_REG = 0x07;     // global: logical device select
constexpr std::uint8_t SIO_CHIP_ID_HIGH_REG = 0x20;
constexpr std::uint8_t SIO_CHIP_ID_LOW_REG = 0x21;
constexpr std::uint8_t GPIO_LDN = 7;            // the GPIO logical device
constexpr std::uint8_t GPIO_ENABLE_REG = 0x30;  // GPIO group enables of device 7
constexpr std::uint8_t GPIO_ENABLE_MASK = 0x18; // groups 3 and 4

// The second configuration address, read only by the identification probe.
constexpr std::uint16_t SIO_ALT_INDEX_PORT = 0x4E;

// Number of ports in one configuration pair (index and data).
constexpr unsigned SIO_PORT_COUNT = 2;

// Exit status when the port permission is refused.
constexpr int STATUS_NO_PERMISSION = 3;

// Single steps on 0x2E/0x2F; only complete cycles are used outside.
void Enter_Config_Mode();
void Exit_Config_Mode();
void Select_Logical_Device(std::uint8_t ldn);

// One complete configuration cycle each.
std::uint8_t Read_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit);
void Write_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit, std::uint8_t value);

// Obtains permission for 0x2E/0x2F and enables GPIO groups 3 and 4.
// Returns 0, or STATUS_NO_PERMISSION after printing the permission error.
int Init_GPIO_Controller();

// Drops the permission for 0x2E/0x2F.
int Release_GPIO_Controller();

// Chip identification (register 0x20 high, 0x21 low) at the configuration
// pair `index_port`/`index_port` + 1. The caller holds permission for both.
std::uint16_t Read_Chip_ID(std::uint16_t index_port);

// Writes the one-line permission error for `operation` to standard error.
void Print_Permission_Error(const char* operation);
