// The library's only door to the hardware: I/O port permission, one-byte
// port input and output, and the lock file that keeps the users of the
// ports from interleaving their configuration sessions. Everything that
// touches a port or the lock goes through here.
//
// The library links platform_io.cpp, which uses the processor's IN and OUT
// instructions. The in-process tests link a double that stands in for the
// controller instead, so they never perform real port I/O.
#pragma once

#include <cstdint>

// Asks the kernel for (on != 0) or drops (on == 0) access to `count`
// consecutive I/O ports starting at `first`. Returns 0, or -1 with errno set.
int Port_Permission(std::uint16_t first, unsigned count, int on);

// Writes one byte to a port, at once and in program order.
void Port_Write(std::uint16_t port, std::uint8_t value);

// Reads one byte from a port.
std::uint8_t Port_Read(std::uint16_t port);

// Opens the lock file at `path` (see Open_Lock_File). Returns the
// descriptor, or -1 when there is none to be had: the ports are then used
// unserialised, errno saying why (0 where no lock file is to be used at
// all, which only a test double answers).
int Port_Lock_Open(const char* path);

// flock(fd, operation) on the lock file: LOCK_EX waits for the exclusive
// lock, LOCK_EX | LOCK_NB only tries, LOCK_UN lets it go. Returns 0, or -1
// with errno set; does nothing (0) for fd -1.
int Port_Lock(int fd, int operation);
