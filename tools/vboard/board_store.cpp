/*
 * Opens the board state that vboard's model works on. Without a path the state lives in private
 * anonymous memory. With a path it is a file mapped shared, so several processes see one board.
 * Open_Board_Store holds an exclusive lock on the file while it sizes and fills a new file,
 * upgrades a version 2 file in place, checks the contents and restarts waves kept from another
 * boot. Store_Lock takes the same lock around later changes and does nothing for a store whose fd
 * is negative.
 */
#include "board_store.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lock_file.h"

namespace vboard {

namespace {

// all_zero chooses the reset state; otherwise the board starts in the firmware's state.
void New_Board(sio_model::Board_State& state, bool all_zero)
{
    if (all_zero) {
        sio_model::Reset_State(state);
    } else {
        sio_model::Firmware_State(state);
    }
}

// The kernel's id of this boot, or an empty one where it cannot be read.
void Read_Boot_Id(char (&id)[sio_model::BOOT_ID_SIZE])
{
    // A failed open leaves the zeroed id and a failed read empties it; at most BOOT_ID_SIZE - 1
    // bytes are read, so the id always ends in a zero byte.
    std::memset(id, 0, sizeof id);
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (read(fd, id, sizeof id - 1) < 0) {
            id[0] = '\0';
        }
        close(fd);
    }
}

// CLOCK_MONOTONIC starts again at each boot: waves of a state kept from an
// earlier boot start again from their beginning now.
void Restart_Waves_Of_Another_Boot(sio_model::Board_State& state)
{
    char boot[sio_model::BOOT_ID_SIZE];
    Read_Boot_Id(boot);
    // Same boot: the stored start times are still readings of this boot's monotonic clock, so
    // waves carry on.
    if (std::memcmp(boot, state.boot_id, sizeof boot) == 0) {
        return;
    }
    const std::int64_t now = sio_model::Monotonic_Ns();
    for (auto& chip : state.wave) {
        for (auto& pair : chip) {
            for (sio_model::Wave& wave : pair) {
                // Every wave of every chip and pair restarts at the current monotonic time.
                wave.start_ns = now;
            }
        }
    }
    // Storing the new id makes a later open in this boot leave the waves alone.
    std::memcpy(state.boot_id, boot, sizeof boot);
}

// A version 2 file (no waves) grows by the waves, all off, and becomes
// version 3. False when it cannot.
bool Upgrade_Version_2(int fd)
{
    char magic[sizeof sio_model::STATE_MAGIC_V2];
    // Only a file that begins with the version 2 magic is extended; the zero bytes ftruncate adds
    // become the new waves.
    if (pread(fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::memcmp(magic, sio_model::STATE_MAGIC_V2, sizeof magic) != 0 ||
        ftruncate(fd, static_cast<off_t>(sizeof(sio_model::Board_State))) != 0) {
        return false;
    }
    const std::uint32_t size = sizeof(sio_model::Board_State);
    // The current magic and the new size are written over the old ones; the rest of the file stays
    // where it was.
    return pwrite(fd, sio_model::STATE_MAGIC, sizeof sio_model::STATE_MAGIC, 0) ==
               static_cast<ssize_t>(sizeof sio_model::STATE_MAGIC) &&
           pwrite(fd, &size, sizeof size, offsetof(sio_model::Board_State, size)) ==
               static_cast<ssize_t>(sizeof size);
}

} // namespace

bool Open_Board_Store(Board_Store& store, const char* path, bool all_zero, std::string& error)
{
    constexpr std::size_t STATE_SIZE = sizeof(sio_model::Board_State);
    if (path == nullptr) {
        void* memory =
            mmap(nullptr, STATE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            error = std::string("cannot allocate the board: ") + std::strerror(errno);
            return false;
        }
        store.state = static_cast<sio_model::Board_State*>(memory);
        New_Board(*store.state, all_zero);
        return true;
    }
    // O_CREAT makes a missing file empty, which the size check below treats as fresh.
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot open state file ") + path + ": " + std::strerror(errno);
        return false;
    }
    // The lock is held through sizing, filling and checking, so two processes opening the same new
    // file do not both set it up.
    Lock_File(fd, LOCK_EX);
    struct stat info {};
    bool fresh = false;
    // A size of 0 marks a new file: it is sized to one Board_State and filled once mapped.
    if (fstat(fd, &info) == 0 && info.st_size == 0) {
        fresh = ftruncate(fd, static_cast<off_t>(STATE_SIZE)) == 0;
        if (!fresh) {
            error = std::string("cannot size state file ") + path + ": " + std::strerror(errno);
        }
    } else if (info.st_size == static_cast<off_t>(sio_model::STATE_V2_SIZE)) {
        if (!Upgrade_Version_2(fd)) {
            error = std::string(path) + " is not a vboard state file";
        }
    } else if (info.st_size != static_cast<off_t>(STATE_SIZE)) {
        error = std::string(path) + " is not a vboard state file";
    }
    void* memory = MAP_FAILED;
    // The file is mapped only when every size check passed.
    if (error.empty()) {
        memory = mmap(nullptr, STATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            error = std::string("cannot map state file ") + path + ": " + std::strerror(errno);
        }
    }
    if (memory != MAP_FAILED) {
        store.state = static_cast<sio_model::Board_State*>(memory);
        if (fresh) {
            New_Board(*store.state, all_zero);
        } else if (!sio_model::Valid_State(*store.state)) {
            error = std::string(path) + " is not a vboard state file";
            munmap(memory, STATE_SIZE);
            store.state = nullptr;
        }
        if (store.state != nullptr) {
            Restart_Waves_Of_Another_Boot(*store.state);
        }
    }
    // The lock is released on every path; store.fd is set only on success, and on failure the
    // descriptor is closed.
    Lock_File(fd, LOCK_UN);
    if (!error.empty()) {
        close(fd);
        return false;
    }
    store.fd = fd;
    return true;
}

// Blocks until this process holds the file's exclusive lock; the destructor releases it at the end
// of the scope.
Store_Lock::Store_Lock(const Board_Store& store) : fd_(store.fd)
{
    if (fd_ >= 0) {
        Lock_File(fd_, LOCK_EX);
    }
}

Store_Lock::~Store_Lock()
{
    if (fd_ >= 0) {
        Lock_File(fd_, LOCK_UN);
    }
}

} // namespace vboard
