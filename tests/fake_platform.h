// Test double for the platform header: port permission and port I/O go to
// the controller model instead of the hardware, and every call is recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform_io.h"
#include "sio_model.h"

namespace fake_hw {

struct Access {
    char kind; // 'w' for a write, 'r' for a read
    std::uint16_t port;
    std::uint8_t value; // byte written, or byte the read returned

    bool operator==(const Access&) const = default;
};

struct Permission_Call {
    std::uint16_t first;
    unsigned count;
    int on;
    int result;

    bool operator==(const Permission_Call&) const = default;
};

// A fresh board: every register 0, both controllers present, every
// permission request granted, nothing recorded.
void Reset();

sio_model::Board& Board();

// Register `reg` of the controller at 0x2E (chip 0) or 0x4E (chip 1).
std::uint8_t& Reg(int chip, std::uint8_t ldn, std::uint8_t reg);

// Refuses every permission request whose range covers `port`.
void Refuse_Port(std::uint16_t port);

const std::vector<Access>& Accesses();
const std::vector<Permission_Call>& Permission_Calls();

struct Register_Write {
    int chip;
    std::uint8_t ldn; // the device selected when the write happened
    std::uint8_t reg;
    std::uint8_t value;

    bool operator==(const Register_Write&) const = default;
};

// Every register write that reached a controller, in order.
const std::vector<Register_Write>& Register_Writes();

// Where Port_Lock was called: the number of permission calls and of
// accesses made before it; nullopt while it has not been called.
struct Lock_Point {
    std::size_t permission_calls;
    std::size_t accesses;

    bool operator==(const Lock_Point&) const = default;
};
const std::optional<Lock_Point>& Lock_Taken();

// Accesses made to a port the process held no permission for. On real
// hardware each of them would have killed the process.
int Violations();

// Convenience for building expected sequences.
inline Access W(std::uint16_t port, std::uint8_t value)
{
    return {'w', port, value};
}
inline Access R(std::uint16_t port, std::uint8_t value)
{
    return {'r', port, value};
}

// Human-readable form of an access list, for failure messages.
std::string Describe(const std::vector<Access>& accesses);

} // namespace fake_hw
