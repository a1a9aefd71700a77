#include "board_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vboard {

bool Open_Board_Store(Board_Store& store, const char* path, std::string& error)
{
    constexpr std::size_t size = sizeof(sio_model::Board_State);
    if (path == nullptr) {
        void* memory =
            mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            error = std::string("cannot allocate the board: ") + std::strerror(errno);
            return false;
        }
        store.state = static_cast<sio_model::Board_State*>(memory);
        sio_model::Reset_State(*store.state);
        return true;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::string("cannot open state file ") + path + ": " + std::strerror(errno);
        return false;
    }
    flock(fd, LOCK_EX);
    struct stat info {};
    bool fresh = false;
    if (fstat(fd, &info) == 0 && info.st_size == 0) {
        fresh = ftruncate(fd, static_cast<off_t>(size)) == 0;
        if (!fresh) {
            error = std::string("cannot size state file ") + path + ": " + std::strerror(errno);
        }
    } else if (info.st_size != static_cast<off_t>(size)) {
        error = std::string(path) + " is not a vboard state file";
    }
    void* memory = MAP_FAILED;
    if (error.empty()) {
        memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (memory == MAP_FAILED) {
            error = std::string("cannot map state file ") + path + ": " + std::strerror(errno);
        }
    }
    if (memory != MAP_FAILED) {
        store.state = static_cast<sio_model::Board_State*>(memory);
        if (fresh) {
            sio_model::Reset_State(*store.state);
        } else if (!sio_model::Valid_State(*store.state)) {
            error = std::string(path) + " is not a vboard state file";
            munmap(memory, size);
            store.state = nullptr;
        }
    }
    flock(fd, LOCK_UN);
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
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

Store_Lock::~Store_Lock()
{
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
    }
}

bool Parse_Hex(const char* text, unsigned max, unsigned& value)
{
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    if (*text == '\0' || std::strlen(text) > 4) {
        return false;
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 16);
    if (*end != '\0' || n > max || *text == '-' || *text == '+' || *text == ' ') {
        return false;
    }
    value = static_cast<unsigned>(n);
    return true;
}

bool Parse_Chip_Address(const char* text, int& chip)
{
    unsigned address = 0;
    if (!Parse_Hex(text, 0xFFFF, address)) {
        return false;
    }
    chip = sio_model::Chip_Of_Port(static_cast<std::uint16_t>(address));
    return chip >= 0 && address == sio_model::CHIP_INDEX_PORTS[chip];
}

bool Parse_Setting(const char* text, Register_Setting& setting, std::string& error)
{
    // ADDR:LDN:REG=VALUE
    const std::string s(text);
    const auto c1 = s.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
    const auto eq = c2 == std::string::npos ? c2 : s.find('=', c2 + 1);
    if (eq == std::string::npos) {
        error = "--set " + s + ": expected ADDR:LDN:REG=VALUE, e.g. 2e:7:ed=ff";
        return false;
    }
    const std::string addr = s.substr(0, c1);
    const std::string ldn = s.substr(c1 + 1, c2 - c1 - 1);
    const std::string reg = s.substr(c2 + 1, eq - c2 - 1);
    const std::string value = s.substr(eq + 1);
    unsigned n = 0;
    if (!Parse_Chip_Address(addr.c_str(), setting.chip)) {
        error = "--set " + s + ": the address must be 2e or 4e";
        return false;
    }
    const bool global = ldn == "g" || ldn == "G";
    if (!global && !Parse_Hex(ldn.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the logical device must be g or 0 to ff";
        return false;
    }
    setting.ldn = static_cast<std::uint8_t>(global ? 0 : n);
    if (!Parse_Hex(reg.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the register must be 0 to ff";
        return false;
    }
    setting.reg = static_cast<std::uint8_t>(n);
    if (global != (setting.reg < sio_model::GLOBAL_REG_COUNT)) {
        error =
            "--set " + s + ": registers below 30 are global (g), 30 and above belong to a device";
        return false;
    }
    if (!Parse_Hex(value.c_str(), 0xFF, n)) {
        error = "--set " + s + ": the value must be 0 to ff";
        return false;
    }
    setting.value = static_cast<std::uint8_t>(n);
    return true;
}

void Write_Dump(std::FILE* out, const sio_model::Board& board)
{
    for (int c = 0; c < sio_model::CHIP_COUNT; ++c) {
        const unsigned address = sio_model::CHIP_INDEX_PORTS[c];
        if (!board.present[c]) {
            std::fprintf(out, "%02x:absent\n", address);
            continue;
        }
        const sio_model::Chip_State& chip = board.state->chip[c];
        for (int r = 0; r < sio_model::GLOBAL_REG_COUNT; ++r) {
            if (chip.global[r] != 0) {
                std::fprintf(out, "%02x:g:%02x=%02x\n", address, r, chip.global[r]);
            }
        }
        for (int ldn = 0; ldn < sio_model::LDN_COUNT; ++ldn) {
            for (int r = 0; r < sio_model::DEVICE_REG_COUNT; ++r) {
                if (chip.device[ldn][r] != 0) {
                    std::fprintf(out, "%02x:%x:%02x=%02x\n", address, ldn,
                                 r + sio_model::GLOBAL_REG_COUNT, chip.device[ldn][r]);
                }
            }
        }
        std::fprintf(out, "%02x:config-mode=%s\n", address, chip.config_mode != 0 ? "yes" : "no");
    }
}

} // namespace vboard
