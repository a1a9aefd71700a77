/*
 * Stands in for the platform calls. Permission requests are checked against a refused set and
 * recorded. Each port read and write goes to the sio_model board and is then recorded and handed
 * to the hook. Lock calls are recorded with how far the run had got when they were made. The board
 * reports its register writes through Record_Write. All of this lives in file-scope globals shared
 * by every call, and only Reset() clears them, so each case should start with it.
 */
#include "fake_platform.h"

#include <bitset>
#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <utility>

#include "lock_file.h"
#include "platform_io.h"
#include "zr4dido.h"

namespace fake_hw {
namespace {

constexpr unsigned PORT_SPACE = 0x10000;

sio_model::Board_State board_state;
std::vector<Register_Write> register_writes;

void Record_Write(int chip, std::uint8_t ldn, std::uint8_t reg, std::uint8_t value)
{
    register_writes.push_back({chip, ldn, reg, value});
}

// The board works on board_state, starts with both controllers present, and reports each register
// write to Record_Write.
sio_model::Board board{&board_state, {true, true}, Record_Write};
std::vector<Access> accesses;
std::vector<Permission_Call> permission_calls;
std::bitset<PORT_SPACE> granted;
std::bitset<PORT_SPACE> refused;
int violations = 0;
std::vector<Lock_Event> lock_events;
std::optional<Lock_Point> lock_taken;
std::vector<std::string> lock_paths;
std::function<void(std::size_t)> access_hook;

void Record_Access(const Access& access)
{
    accesses.push_back(access);
    if (access_hook) {
        access_hook(accesses.size());
    }
}

// A port without permission is only counted; the access still reaches the model and is recorded.
void Check_Permission(std::uint16_t port)
{
    if (!granted.test(port)) {
        ++violations;
    }
}

} // namespace

// Presence is set back as well, because a test may mark a controller absent through Board().
void Reset()
{
    sio_model::Reset_State(board_state);
    board.present[0] = true;
    board.present[1] = true;
    accesses.clear();
    register_writes.clear();
    permission_calls.clear();
    granted.reset();
    refused.reset();
    violations = 0;
    lock_events.clear();
    lock_taken.reset();
    lock_paths.clear();
    access_hook = nullptr;
}

sio_model::Board& Board()
{
    return board;
}

std::uint8_t& Reg(int chip, std::uint8_t ldn, std::uint8_t reg)
{
    return sio_model::Register(board_state.chip[chip], ldn, reg);
}

void Refuse_Port(std::uint16_t port)
{
    refused.set(port);
}

const std::vector<Access>& Accesses()
{
    return accesses;
}

const std::vector<Permission_Call>& Permission_Calls()
{
    return permission_calls;
}

const std::vector<Register_Write>& Register_Writes()
{
    return register_writes;
}

const std::vector<Lock_Event>& Lock_Events()
{
    return lock_events;
}

const std::optional<Lock_Point>& Lock_Taken()
{
    return lock_taken;
}

const std::vector<std::string>& Lock_Paths()
{
    return lock_paths;
}

void On_Access(std::function<void(std::size_t)> hook)
{
    access_hook = std::move(hook);
}

int Violations()
{
    return violations;
}

} // namespace fake_hw

using namespace fake_hw;

int Port_Permission(std::uint16_t first, unsigned count, int on)
{
    int result = 0;
    // The sum is unsigned, so a range past 0xFFFF is refused; for example, first 0xFFFF with count
    // 2 gives 0x10001.
    if (first + count > PORT_SPACE) {
        result = -1;
    }
    // The loop stops at the first refused port, and the granting loop runs only if none was
    // refused, so a refused request leaves every grant as it was; on == 0 clears the bits instead.
    for (unsigned p = first; result == 0 && p < first + count; ++p) {
        if (refused.test(p)) {
            result = -1;
        }
    }
    if (result == 0) {
        for (unsigned p = first; p < first + count; ++p) {
            granted.set(p, on != 0);
        }
    }
    // Each request is recorded with its result, whether refused or not.
    permission_calls.push_back({first, count, on, result});
    if (result != 0) {
        errno = EPERM;
    }
    return result;
}

void Port_Write(std::uint16_t port, std::uint8_t value)
{
    Check_Permission(port);
    sio_model::Write_Port(board, port, value);
    // The access is recorded after the model has handled it, so the hook's count includes this
    // access.
    Record_Access(W(port, value));
}

std::uint8_t Port_Read(std::uint16_t port)
{
    Check_Permission(port);
    const std::uint8_t value = sio_model::Read_Port(board, port);
    Record_Access(R(port, value));
    return value;
}

int Port_Lock_Open(const char* path)
{
    lock_paths.emplace_back(path);
    if (std::strcmp(path, ZR4DIDO_LOCK_PATH) == 0) {
        errno = 0; // no lock file, and nothing wrong with that
        return -1;
    }
    return Open_Lock_File(path);
}

int Port_Lock(int fd, int operation)
{
    // The position is taken before locking, as the number of permission calls and accesses made so
    // far.
    const Lock_Point at{permission_calls.size(), accesses.size()};
    lock_events.push_back({operation, at});
    // With no descriptor, which is the case for the default path, the lock counts as succeeded, so
    // Lock_Taken is still set.
    const int result = fd >= 0 ? Lock_File(fd, operation) : 0;
    // Only the first successful exclusive lock is kept; later ones do not move it.
    if (!lock_taken.has_value() && (operation & LOCK_EX) != 0 && result == 0) {
        lock_taken = at;
    }
    return result;
}
