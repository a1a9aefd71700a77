#include "board_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lock_file.h"

namespace vboard {

namespace {

void New_Board(sio_model::Board_State& state, bool all_zero)
{
    if (all_zero) {
        sio_model::Reset_State(state);
    } else {
        sio_model::Firmware_State(state);
    }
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
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot open state file ") + path + ": " + std::strerror(errno);
        return false;
    }
    Lock_File(fd, LOCK_EX);
    struct stat info {};
    bool fresh = false;
    if (fstat(fd, &info) == 0 && info.st_size == 0) {
        fresh = ftruncate(fd, static_cast<off_t>(STATE_SIZE)) == 0;
        if (!fresh) {
            error = std::string("cannot size state file ") + path + ": " + std::strerror(errno);
        }
    } else if (info.st_size != static_cast<off_t>(STATE_SIZE)) {
        error = std::string(path) + " is not a vboard state file";
    }
    void* memory = MAP_FAILED;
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
    }
    Lock_File(fd, LOCK_UN);
    if (!error.empty()) {
        close(fd);
        return false;
    }
    store.fd = fd;
    return true;
}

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
