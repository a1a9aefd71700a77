// Test double for the platform header: port permission and port I/O go to
// the controller model instead of the hardware, and every call is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cycles.h"
#include "platform_io.h"
#include "sio_model.h"

namespace fake_hw {

using cycles::Access;
using cycles::Describe;
using cycles::R;
using cycles::W;

struct Permission_Call {
    std::uint16_t first;
    unsigned count;
    int on;
    int result;

    bool operator==(const Permission_Call&) const = default;
};

// A fresh board: every register 0, both controllers present, every
// permission request granted, nothing recorded, no hook.
void Reset();

sio_model::Board& Board();

// Register `reg` of the controller at 0x2E (chip 0) or 0x4E (chip 1).
std::uint8_t& Reg(int chip, std::uint8_t ldn, std::uint8_t reg);

// Refuses every permission request whose range covers `port` (-1, errno
// EPERM).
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

// The lock file: Port_Lock_Open() of the library's default path
// (ZR4DIDO_LOCK_PATH) gives -1 with errno 0 (no lock file, and the handle's
// zr4dido_lock_state() 0), so that in-process tests never touch the real
// one; any other path is opened for real (Open_Lock_File), so that a test
// can watch a lock file of its own from another descriptor.
// Every Port_Lock() call is recorded with the number of permission calls
// and of accesses made before it; on a real descriptor it also locks.
struct Lock_Point {
    std::size_t permission_calls;
    std::size_t accesses;

    bool operator==(const Lock_Point&) const = default;
};
struct Lock_Event {
    int operation; // LOCK_EX or LOCK_UN
    Lock_Point at;

    bool operator==(const Lock_Event&) const = default;
};
const std::vector<Lock_Event>& Lock_Events();
// The first LOCK_EX; nullopt while the lock has not been taken.
const std::optional<Lock_Point>& Lock_Taken();
// The paths Port_Lock_Open() was asked for.
const std::vector<std::string>& Lock_Paths();

// Called after every port access with the number of accesses made so far,
// from inside Port_Write() or Port_Read(): the place to look at the
// process's state at a chosen access, or to raise a signal there.
void On_Access(std::function<void(std::size_t accesses)> hook);

// Accesses made to a port the process held no permission for. On real
// hardware each of them would have killed the process.
int Violations();

} // namespace fake_hw
