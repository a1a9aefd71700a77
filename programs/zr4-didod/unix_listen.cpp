/*
 * Creates the daemon's listening Unix socket: the path must fit sun_path, an existing file there
 * is removed only if it is a socket nobody accepts on, and then the socket is bound, given its
 * group and mode, and set listening. A failing step puts its name and the errno text in `error`,
 * and the socket file is removed if bind had made it.
 */
#include "unix_listen.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "protocol.h"

namespace zr4::didod {

using protocol::MAX_CLIENTS;

int Listen_Unix(const std::string& path, gid_t group, std::string& error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The memcpy copies the terminating NUL too, so the path must be at least one byte shorter
    // than sun_path.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        error = path + ": not a usable socket path";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);

    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            error = path + ": exists and is not a socket";
            return -1;
        }
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If the probe socket cannot be made, the file counts as not live and is then taken as
        // stale.
        const bool live = probe >= 0 && connect(probe, generic, sizeof address) == 0;
        if (probe >= 0) {
            close(probe);
        }
        if (live) {
            error = path + ": another daemon is listening there";
            return -1;
        }
        unlink(path.c_str()); // stale, left by a daemon that could not remove it
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Nobody but the owner can connect until the mode and group are right.
    const mode_t old_mask = umask(0177);
    const int bound = bind(fd, generic, sizeof address);
    umask(old_mask);
    const char* step = nullptr;
    if (bound != 0) {
        step = "bind";
    } else if (group != static_cast<gid_t>(-1) &&
               chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        step = "chown";
    } else if (chmod(path.c_str(), 0660) != 0) {
        step = "chmod";
    } else if (listen(fd, MAX_CLIENTS) != 0) {
        step = "listen";
    }
    if (step != nullptr) {
        error = path + ": " + step + ": " + std::strerror(errno);
        if (bound == 0) {
            unlink(path.c_str());
        }
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace zr4::didod
