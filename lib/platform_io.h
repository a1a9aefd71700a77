// The only door to the hardware: I/O port permission, one-byte port input
// and output, and the lock that keeps ZR4_DIDO processes from interleaving
// their accesses. Everything that touches a port goes through here.
//
// The shipped utility links platform_io.cpp, which uses the processor's IN
// and OUT instructions. Tests link a double that stands in for the
// controller instead, so they never perform real port I/O.
#pragma once

#include <cstdint>

// Asks the kernel for (on != 0) or drops (on == 0) access to `count`
// consecutive I/O ports starting at `first`. Returns 0 on success.
int Port_Permission(std::uint16_t first, unsigned count, int on);

// Writes one byte to a port, at once and in program order.
void Port_Write(std::uint16_t port, std::uint8_t value);

// Reads one byte from a port.
std::uint8_t Port_Read(std::uint16_t port);

// Waits until this process is the only ZR4_DIDO process using the ports,
// and stays so until it ends. Goes on unserialised when the lock cannot be
// had.
void Port_Lock();
