// The lock file that serialises the users of the board's configuration
// ports, and flock(2) started again when a signal interrupts it. Plain
// functions, not part of the library's interface, for every program of this
// project that keeps a lock file.
#pragma once

// Opens `path` for a flock: created with mode 0600 when missing, never
// through a symbolic link and never anything but a regular file (the open
// does not wait on a FIFO planted there). When the file exists but cannot be
// opened for writing (a read-only file system or bind mount), it is opened
// read-only: a flock works on a read-only descriptor. The descriptor is
// close-on-exec and never 0, 1 or 2, so that output meant for a closed
// standard stream cannot land in the file. Returns the descriptor, or -1
// with errno set: EBADFD when something other than a regular file is at
// `path` (a symbolic link, a directory, a FIFO, a socket or a device),
// otherwise what open(2) said.
int Open_Lock_File(const char* path);

// Whether `path` still names the file open as `fd`: false once that file has
// been removed, or another file (or a link) put in its place, so that users
// opening the path now lock another file. True as well when the path cannot
// be looked at (the caller then keeps what it has).
bool Lock_File_At_Path(int fd, const char* path);

// flock(fd, operation), started again when a signal interrupts it. Returns
// 0, or -1 with errno set.
int Lock_File(int fd, int operation);

// First come, first served in front of the flock. flock(2) alone lets the
// process that releases take the lock again before the woken waiters run,
// so a busy user can starve the others. Each user therefore queues first,
// with open-file-description byte locks on the same file (they do not
// interfere with flock, so flock(1) scripts keep serialising with us):
//
//   byte 0          held for a moment while joining, so joins are atomic;
//   byte 1 + n      held by the n-th user in line from joining until after
//                   it has released the flock.
//
// A joiner takes the byte after the highest one held (found by halving the
// range with F_OFD_GETLK, so nothing is kept in the file's contents) and then
// waits until the byte before its own is free: its predecessor has had its
// turn, or died. The kernel drops a process's byte locks when it dies (its
// last descriptor of the file closes), so nobody ever waits on the dead.
// Where the byte locks are refused (a read-only descriptor), the turn is
// the flock alone.
enum class Turn_Stage : unsigned char {
    idle,    // not in the queue
    joining, // byte 0 not had yet
    queued,  // own byte held, waiting for the predecessor
    locking, // predecessor gone, waiting for the flock
    held,    // the flock is held
};

struct Lock_Turn {
    long long slot = 0;  // own byte, 0 for none
    long long ahead = 0; // the predecessor's byte, 0 for none
    Turn_Stage stage = Turn_Stage::idle;
};

// Moves `turn` on as far as it can go towards held: without waiting when
// `wait` is false (then -EAGAIN while the turn has not come), or until it is
// held. The flock itself goes through `take_flock(fd, operation)` (LOCK_EX,
// with LOCK_NB added when not waiting), which returns 0 or -1 with errno.
// Returns 0 once held, -EAGAIN, or another negative errno code for a flock
// that failed (the turn is then given up).
int Turn_Advance(int fd, Lock_Turn& turn, bool wait, int (*take_flock)(int fd, int operation));

// Gives up the queue position of `turn` (after the flock has been released,
// when it was held) and leaves it idle.
void Turn_Leave(int fd, Lock_Turn& turn);
