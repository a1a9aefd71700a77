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
// with errno set.
int Open_Lock_File(const char* path);

// flock(fd, operation), started again when a signal interrupts it. Returns
// 0, or -1 with errno set.
int Lock_File(int fd, int operation);
