// Super I/O configuration access of the utility, on libzr4dido: the port
// permission and the GPIO group enable (a library handle that holds the lock
// for the whole command), one-bit register cycles on the board's pair
// 0x2E/0x2F, and the chip identification. The protocol constants
// (SIO_INDEX_PORT, GPIO_LDN, ...) are the library's.
#pragma once

#include <cstdint>

#include "sio_protocol.h"

// One complete configuration cycle each, on 0x2E/0x2F.
std::uint8_t Read_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit);
void Write_Config_Bit(std::uint8_t ldn, std::uint8_t reg, std::uint8_t bit, std::uint8_t value);

// Obtains permission for 0x2E/0x2F, takes the lock that keeps other users
// of the ports out until the release, and enables GPIO groups 3 and 4.
// Returns 0, or STATUS_NO_PERMISSION after printing the permission error.
int Init_GPIO_Controller();

// Drops the permission for 0x2E/0x2F and the lock.
int Release_GPIO_Controller();

// Chip identification (register 0x20 high, 0x21 low) at the configuration
// pair `index_port`/`index_port` + 1. The caller holds permission for both.
std::uint16_t Read_Chip_ID(std::uint16_t index_port);

// The chip identification at the other configuration address
// (SIO_ALT_INDEX_PORT), with the permission for its pair obtained just for
// the read and dropped again. Returns 0, or the library's error code when
// the permission is refused (no port of that pair touched).
int Read_Alt_Chip_ID(std::uint16_t* id);
