#include "lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lowest descriptor the lock may have: above standard input, output and
// error, which a caller may have started without.
constexpr int FIRST_FREE_FD = 3;

int Close_Keeping_Errno(int fd)
{
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

} // namespace

int Open_Lock_File(const char* path)
{
    // O_NONBLOCK only keeps the open from waiting on a FIFO planted there.
    constexpr int OPEN_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path, O_RDWR | O_CREAT | OPEN_FLAGS, 0600);
    if (fd < 0) {
        fd = open(path, O_RDONLY | OPEN_FLAGS);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return Close_Keeping_Errno(fd);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    if (fd < FIRST_FREE_FD) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE_FD);
        close(fd);
        fd = high;
    }
    return fd;
}

int Lock_File(int fd, int operation)
{
    int result = 0;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}
