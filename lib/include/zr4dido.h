/*
 * libzr4dido: the eight digital I/O lines of the ZR4 board.
 *
 * The lines are GPIO pins of the board's Super I/O controller, reached
 * through its configuration ports 0x2E/0x2F with byte-wide port I/O. Pins
 * are named by the board's numbers: outputs 1-4 (GPO1-GPO4) and inputs
 * 11-14 (GPI1-GPI4); any of them can be made an input or an output.
 *
 * Every call that touches the ports holds an exclusive flock on
 * ZR4DIDO_LOCK_PATH for exactly its own configuration sessions, the same
 * lock the ZR4_DIDO utility holds for its whole command, so programs using
 * the library and the utility never interleave their accesses. Users of
 * the library take the lock first come, first served (a queue of byte
 * locks on the same file), so a waiter gets it after at most the turns
 * already waiting ahead of it, however busy another user is; a process
 * that dies leaves neither the lock nor the queue held.
 *
 * Around its configuration sessions every call blocks SIGHUP, SIGINT,
 * SIGQUIT, SIGTERM and SIGTSTP in the calling thread and then restores the
 * caller's mask, so that such a signal cannot leave the controller in
 * configuration mode or a pin half set; it takes its effect afterwards.
 *
 * Functions return 0 or a negative errno-style code: -EINVAL, with no port
 * touched, for a NULL handle or pointer, a number that is no pin or a bad
 * level; zr4dido_strerror() turns a code into a message. The library
 * prints nothing, never exits and keeps no global state: everything lives
 * in the handle.
 *
 * Threads: Linux grants port permission per thread. A handle may be used
 * only by the thread that opened it (and by threads that thread creates
 * afterwards, which inherit the permission); calls on one handle must not
 * run concurrently. zr4dido_lock_wait() makes no port access and may be
 * called from any thread, under the same rule.
 */
#ifndef ZR4DIDO_H
#define ZR4DIDO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The lock shared with the ZR4_DIDO utility. */
#define ZR4DIDO_LOCK_PATH "/run/ZR4_DIDO.lock"

/* The index ports of the controller's configuration pairs (the data port
 * is the next one): the board's, and the other usual address, which
 * zr4dido_chip_id() also reads. */
#define ZR4DIDO_BOARD_INDEX_PORT 0x2E
#define ZR4DIDO_OTHER_INDEX_PORT 0x4E

/* Number of pins; pin indexes run from 0 to ZR4DIDO_PIN_COUNT - 1 in board
 * order: 01, 02, 03, 04, 11, 12, 13, 14. */
#define ZR4DIDO_PIN_COUNT 8

/* Direction and level bits, exactly as the controller holds them. */
#define ZR4DIDO_OUTPUT 0
#define ZR4DIDO_INPUT 1
#define ZR4DIDO_LOW 0
#define ZR4DIDO_HIGH 1

/* Where one pin lies in the controller's configuration registers. */
struct zr4dido_pin_location {
    uint8_t ldn;      /* logical device: the GPIO device, 7 */
    uint8_t group;    /* GPIO group, 3 or 4 */
    uint8_t io_reg;   /* the group's I/O-select register: bit 1 = input */
    uint8_t data_reg; /* the group's data register: bit 1 = high */
    uint8_t bit;      /* the pin's bit in both registers, 0-7 */
};

struct zr4dido_pin_info {
    int number;        /* 1-4 or 11-14 */
    const char* label; /* "GPO1" ... "GPI4" */
    struct zr4dido_pin_location where;
};

/* The pin at `index` (0 to ZR4DIDO_PIN_COUNT - 1), or NULL. */
const struct zr4dido_pin_info* zr4dido_pin(int index);

/* The index of pin `number` (1-4, 11-14), or -EINVAL. */
int zr4dido_pin_index(int number);

/* All eight pins, read in one configuration session. Bit i of each mask is
 * the pin with index i. */
struct zr4dido_snapshot {
    uint8_t inputs; /* direction bits: 1 = input, 0 = output */
    uint8_t levels; /* level bits: 1 = high, 0 = low */
};

struct zr4dido;

/* Flags of zr4dido_options. */
/* Take the lock before the first port access of zr4dido_open() and keep it
 * until zr4dido_close(), instead of per call: the whole life of the handle
 * is one unit against other users of the lock. */
#define ZR4DIDO_HOLD_LOCK 0x1u

struct zr4dido_options {
    const char* lock_path; /* NULL: ZR4DIDO_LOCK_PATH */
    unsigned flags;        /* ZR4DIDO_HOLD_LOCK or 0 */
};

/* Obtains port permission for 0x2E/0x2F, opens the lock file (kept open, so
 * that the lock still works after the caller drops its privileges) and
 * enables GPIO groups 3 and 4 (bits 3 and 4 of register 0x30 of logical
 * device 7). Returns the handle, or NULL with errno set: EPERM (or what the
 * kernel said) when port permission is refused, in which case no port has
 * been touched; ENOMEM; EINVAL for unknown option flags. A lock file that
 * cannot be opened is no error: the handle then works unserialised, and
 * zr4dido_lock_state() says why. The lock file is opened read-only where it
 * cannot be written, and its descriptor is close-on-exec and never 0, 1 or
 * 2. Each time the handle takes the lock (with ZR4DIDO_HOLD_LOCK: at each
 * call), it checks that the file it locked is still the one at the path
 * (device and inode): a lock file removed or replaced meanwhile (an
 * administrator clearing a "stale lock") is let go, and the one at the
 * path is opened, created when missing, and taken instead, waiting for
 * whoever holds it. */
struct zr4dido* zr4dido_open(void);
struct zr4dido* zr4dido_open_with(const struct zr4dido_options* options);

/* Drops the port permission and the lock file; NULL is allowed. Called in
 * a process other than the one that opened the handle (a child after
 * fork()), it only closes that process's copy of the lock file: the
 * opener keeps its lock and its place. */
void zr4dido_close(struct zr4dido* h);

/* One pin's direction and level: two configuration sessions, direction
 * first. -EINVAL for a bad pin (no port access). */
int zr4dido_get(struct zr4dido* h, int pin, int* direction, int* level);

/* Makes `pin` an input: writes its direction bit 1 and then its data bit 0,
 * each in a session of its own. */
int zr4dido_set_input(struct zr4dido* h, int pin);

/* Makes `pin` an output driving `level` (0 or 1): writes its direction bit
 * 0 and then its data bit, each in a session of its own. -EINVAL for a bad
 * pin or level (no port access). */
int zr4dido_set_output(struct zr4dido* h, int pin, int level);

/* All eight pins in one configuration session (enter, select device 7,
 * read 0xEC, 0xED, 0xF0 and 0xF1, leave). */
int zr4dido_read_snapshot(struct zr4dido* h, struct zr4dido_snapshot* snapshot);

/* The levels of all eight pins, bit i for the pin with index i (1 = high),
 * in one configuration session of the fewest accesses the controller
 * allows: enter, select device 7, read the data registers 0xED and 0xF1,
 * leave (9 port accesses, against 13 for a snapshot). The directions are
 * not read: a program that samples the levels often reads a snapshot now
 * and then to see directions changed by another program. */
int zr4dido_read_levels(struct zr4dido* h, uint8_t* levels);

/* Drives several outputs at once, in one configuration session: one
 * read-modify-write per affected data register, so pins that share a
 * register change in the same port write. `pins` and `levels` hold `count`
 * entries. Refused as a whole, nothing written: -EINVAL for a bad pin, a
 * pin named twice or a level other than 0 or 1 (no port access); -EPERM
 * when a named pin is not an output (the direction registers are read in
 * the same session). A count of 0 does nothing and returns 0. */
int zr4dido_set_outputs(struct zr4dido* h, const int* pins, const int* levels, unsigned count);

/* The chip identification (register 0x20 high, 0x21 low) at the
 * configuration pair `index_port`/`index_port` + 1: ZR4DIDO_BOARD_INDEX_PORT
 * (0x2E), or ZR4DIDO_OTHER_INDEX_PORT (0x4E), for
 * which port permission is obtained just for this call and dropped again
 * (-EPERM, or what the kernel said, when it is refused; no port touched).
 * -EINVAL for any other port. */
int zr4dido_chip_id(struct zr4dido* h, unsigned index_port, uint16_t* id);

/* Taking a turn without waiting, for programs that must never block (an
 * event loop). zr4dido_lock_begin() joins the queue for the lock and
 * returns at once: 0 when the lock is already held, -EAGAIN while the turn
 * has not come. zr4dido_lock_poll() moves the turn on, never waiting: 0
 * once the lock is held, -EAGAIN before. zr4dido_lock_wait() waits until
 * the turn begun has come and returns 0: a program that must not block
 * calls it in a thread of its own and wakes its loop when it returns (an
 * eventfd, a pipe), instead of polling. The wait makes no port access, so
 * any thread may call it, but no other call on the handle may run
 * meanwhile: the loop leaves the handle alone until the waiting thread is
 * done. While the handle holds its
 * turn, calls on it use the lock without taking it again; a call made
 * while the turn is still coming waits for it. zr4dido_lock_end() lets
 * the lock go, or leaves the queue when the turn had not come. With
 * ZR4DIDO_HOLD_LOCK the handle holds the lock already: begin returns 0 and
 * end keeps it until zr4dido_close(). -EINVAL for a NULL handle, and from
 * poll, wait and end when no turn has begun. */
int zr4dido_lock_begin(struct zr4dido* h);
int zr4dido_lock_poll(struct zr4dido* h);
int zr4dido_lock_wait(struct zr4dido* h);
int zr4dido_lock_end(struct zr4dido* h);

/* Whether the calls on `h` are serialised by the lock file: 0 when the
 * handle uses it, or the negative errno code why its calls go on
 * unserialised (which is no error: the calls work), as found when the
 * handle last opened the lock file or took the lock: -EBADFD when the path
 * names something other than a regular file (a directory, a symbolic link,
 * a FIFO, a socket or a device); otherwise what open(2) said (-ENOENT: no
 * such folder, -EACCES: a lock file the caller may not open, for example
 * one replaced after the caller dropped its privileges) or what flock(2)
 * said. A handle without the lock tries the path again each time it takes
 * the lock, so the answer changes when the path does. -EINVAL for a NULL
 * handle. The library prints nothing: telling the user is the program's
 * business, for instance with zr4dido_strerror(). */
int zr4dido_lock_state(const struct zr4dido* h);

/* A message for a code returned by this library (negative) or an errno
 * value (positive); never NULL. */
const char* zr4dido_strerror(int code);

#ifdef __cplusplus
}
#endif

#endif /* ZR4DIDO_H */
