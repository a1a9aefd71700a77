#include "boot_defaults.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "protocol.h"
#include "zr4dido.h"

namespace zr4::didod {

using protocol::Number_Of_Index;
using protocol::Text_Of_Index;

namespace {

constexpr const char* BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
// In runtime_dir: the boot identity of the last boot defaults applied.
constexpr const char* BOOT_STAMP = "boot_id";

std::string First_Line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string Errno_Text()
{
    return std::strerror(errno);
}

// The first line of the boot stamp at `path` into `line` ("" when there is
// no file). False, with `error`, for anything but a regular file: opening a
// FIFO or a device could block start-up for ever.
bool Read_Stamp(const std::string& path, std::string& line, std::string& error)
{
    line.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return true;
        }
        error = path + (errno == ELOOP ? ": not a regular file (remove it)" : ": " + Errno_Text());
        return false;
    }
    struct stat info {};
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char text[128] = {};
    const ssize_t n = regular ? read(fd, text, sizeof text - 1) : 0;
    close(fd);
    if (!regular) {
        error = path + ": not a regular file (remove it)";
        return false;
    }
    line.assign(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    line.erase(std::min(line.find('\n'), line.size()));
    return true;
}

} // namespace

Boot_Defaults::~Boot_Defaults()
{
    if (stamp_fd_ >= 0) {
        close(stamp_fd_);
    }
}

bool Boot_Defaults::Prepare(const std::string& runtime_dir)
{
    boot_id_ = First_Line(BOOT_ID_PATH);
    const std::string stamp = runtime_dir + "/" + BOOT_STAMP;
    if (boot_id_.empty()) {
        log::Warning(std::string("cannot read ") + BOOT_ID_PATH + "; boot defaults not applied");
        return true;
    }
    std::string kept;
    std::string error;
    if (!Read_Stamp(stamp, kept, error)) {
        log::Error(error);
        return false;
    }
    if (kept == boot_id_) {
        log::Info("started again within this boot: directions and levels left as they are");
        return true;
    }
    // Opened now, while the runtime folder is writable; written once the
    // defaults are applied, so that a start that fails before applies them
    // again.
    stamp_fd_ = open(stamp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (stamp_fd_ < 0) {
        log::Error("cannot keep the boot identity in " + stamp + ": " + Errno_Text());
        return false;
    }
    struct stat info {};
    if (fstat(stamp_fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        log::Error(stamp + ": not a regular file (remove it)"); // put there since it was read
        return false;
    }
    return true;
}

bool Boot_Defaults::Apply(zr4dido* board, const Config& config)
{
    if (stamp_fd_ < 0) {
        return true; // not the first start in this boot
    }
    std::string applied;
    for (int i = 0; i < ZR4DIDO_PIN_COUNT; ++i) {
        const Pin_Config& pin = config.pins.at(static_cast<std::size_t>(i));
        int result = 0;
        if (pin.direction == ZR4DIDO_INPUT) {
            result = zr4dido_set_input(board, Number_Of_Index(i));
            applied.append(" ").append(Text_Of_Index(i)).append("=in");
        } else if (pin.direction == ZR4DIDO_OUTPUT) {
            result = zr4dido_set_output(board, Number_Of_Index(i), pin.initial);
            applied.append(" ")
                .append(Text_Of_Index(i))
                .append("=out:")
                .append(std::to_string(pin.initial));
        }
        if (result < 0) {
            log::Error("boot defaults: pin " + Text_Of_Index(i) + ": " + zr4dido_strerror(result));
            return false;
        }
    }
    const std::string text = boot_id_ + "\n";
    const bool kept =
        ftruncate(stamp_fd_, 0) == 0 &&
        pwrite(stamp_fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
        fsync(stamp_fd_) == 0;
    const int error = errno;
    close(stamp_fd_);
    stamp_fd_ = -1;
    if (!kept) {
        log::Error("cannot keep the boot identity in " + config.runtime_dir + "/" + BOOT_STAMP +
                   ": " + std::strerror(error));
        return false;
    }
    log::Info("first start in this boot: boot defaults applied:" +
              (applied.empty() ? " none" : applied));
    return true;
}

} // namespace zr4::didod
