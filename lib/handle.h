// What lies behind the public header's opaque struct zr4dido, and the
// steps zr4dido_open_with() and zr4dido_close() take on its storage.
#pragma once

#include <sys/types.h>

#include "lock_file.h"
#include "zr4dido.h"

struct zr4dido {
    int lock_fd;      // the lock file, or -1: the handle works unserialised
    unsigned flags;   // ZR4DIDO_HOLD_LOCK or 0
    pid_t owner;      // the process that opened it: only it may release the lock
    bool caller_turn; // a turn taken by zr4dido_lock_begin(), until zr4dido_lock_end()
    Lock_Turn turn;
    char* lock_path; // the lock file's path (the handle's copy), opened again when replaced
    int lock_state;  // what zr4dido_lock_state() returns: 0, or why the lock is not in use
};

// A handle that holds nothing: what storage must contain before
// Open_Handle(), and what Close_Handle() leaves behind.
constexpr zr4dido CLOSED_HANDLE = {-1, 0, 0, false, {}, nullptr, 0};

// Opens `h` as zr4dido_open_with(options) does. Returns 0, or a negative
// errno code (-EPERM, or what the kernel said, when the port permission is
// refused: then no port has been touched and nothing needs closing).
int Open_Handle(zr4dido& h, const zr4dido_options* options);

// Releases what Open_Handle() obtained, as zr4dido_close() does, and leaves
// `h` closed.
void Close_Handle(zr4dido& h);
