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

// The queue's bytes: 0 guards joining, 1 to LAST_SLOT are places in line.
// Far more places than joins can happen while the line is never empty.
constexpr off_t JOIN_BYTE = 0;
constexpr off_t LAST_SLOT = off_t{1} << 40;

// F_OFD_SETLK(W) of `type` on the one byte `at`, started again when a
// signal interrupts a wait. Returns 0, or -1 with errno set (EAGAIN: held
// by another description and `wait` is false).
int Byte_Lock(int fd, off_t at, short type, bool wait)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = at;
    range.l_len = 1;
    int result = 0;
    do {
        result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (result != 0 && errno == EINTR);
    return result;
}

void Byte_Unlock(int fd, off_t at)
{
    const int saved = errno;
    Byte_Lock(fd, at, F_UNLCK, false);
    errno = saved;
}

// Whether another description holds a lock on any byte from `from` on.
bool Held_From(int fd, off_t from)
{
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = from;
    range.l_len = 0; // to the end of every possible file
    return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

// The highest place in line that is held, or 0 when the line is empty.
// Places are only taken under the join byte, which the caller holds.
off_t Last_In_Line(int fd)
{
    if (!Held_From(fd, 1)) {
        return 0;
    }
    off_t low = 1; // held at or above low
    off_t high = LAST_SLOT;
    while (low < high) {
        const off_t middle = low + (high - low + 1) / 2;
        if (Held_From(fd, middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// Takes the place after the last one held. Returns 0 (`turn` Queued, or
// Locking when the queue cannot be used on this descriptor), or -EAGAIN
// while another process is joining and `wait` is false.
int Join(int fd, Lock_Turn& turn, bool wait)
{
    if (Byte_Lock(fd, JOIN_BYTE, F_WRLCK, wait) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return -EAGAIN;
        }
        turn.stage = Turn_Stage::locking; // no byte locks here: the flock alone
        return 0;
    }
    const off_t last = Last_In_Line(fd);
    const off_t mine = last < LAST_SLOT ? last + 1 : 1;
    if (Byte_Lock(fd, mine, F_WRLCK, false) == 0) {
        turn.slot = mine;
        turn.ahead = last;
        turn.stage = last > 0 ? Turn_Stage::queued : Turn_Stage::locking;
    } else {
        turn.stage = Turn_Stage::locking; // line worn out: the flock alone
    }
    Byte_Unlock(fd, JOIN_BYTE);
    return 0;
}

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
        struct stat entry {};
        if (errno == ELOOP && lstat(path, &entry) == 0 && S_ISLNK(entry.st_mode)) {
            errno = EBADFD; // O_NOFOLLOW met a link at the path itself
        }
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return Close_Keeping_Errno(fd);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        errno = EBADFD;
        return -1;
    }
    if (fd < FIRST_FREE_FD) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE_FD);
        close(fd);
        fd = high;
    }
    return fd;
}

bool Lock_File_At_Path(int fd, const char* path)
{
    struct stat open_file {};
    struct stat at_path {};
    if (fstat(fd, &open_file) != 0) {
        return true;
    }
    if (lstat(path, &at_path) != 0) {
        return errno != ENOENT && errno != ENOTDIR;
    }
    return at_path.st_dev == open_file.st_dev && at_path.st_ino == open_file.st_ino;
}

int Lock_File(int fd, int operation)
{
    int result = 0;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

int Turn_Advance(int fd, Lock_Turn& turn, bool wait, int (*take_flock)(int fd, int operation))
{
    if (turn.stage == Turn_Stage::idle) {
        turn = Lock_Turn{};
        turn.stage = Turn_Stage::joining;
    }
    if (turn.stage == Turn_Stage::joining) {
        const int joined = Join(fd, turn, wait);
        if (joined != 0) {
            return joined;
        }
    }
    if (turn.stage == Turn_Stage::queued) {
        // The predecessor's byte is free once it has had its turn or died.
        if (Byte_Lock(fd, turn.ahead, F_RDLCK, wait) != 0) {
            if (errno == EAGAIN || errno == EACCES) {
                return -EAGAIN;
            }
            // Cannot tell: fall back to the flock's order.
        } else {
            Byte_Unlock(fd, turn.ahead);
        }
        turn.stage = Turn_Stage::locking;
    }
    if (turn.stage == Turn_Stage::locking) {
        if (take_flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return -EAGAIN;
            }
            const int code = errno > 0 ? -errno : -EIO;
            Turn_Leave(fd, turn);
            return code;
        }
        turn.stage = Turn_Stage::held;
    }
    return 0;
}

void Turn_Leave(int fd, Lock_Turn& turn)
{
    if (turn.slot > 0) {
        Byte_Unlock(fd, turn.slot);
    }
    turn = Lock_Turn{};
}
