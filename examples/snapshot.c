/*
 * snapshot: reads all eight pins of the ZR4 board in one go, drives the
 * outputs 01 (high) and 02 (low) in one write, and reads output 01 back.
 *
 *   cc snapshot.c $(pkg-config --cflags --libs zr4dido) -o snapshot
 *   vboard -- ./snapshot      (on the board itself, as root: ./snapshot)
 */
#include <errno.h>
#include <stdio.h>
#include <zr4dido.h>

int main(void)
{
    struct zr4dido* board = zr4dido_open();
    if (board == NULL) {
        fprintf(stderr, "snapshot: %s\n", zr4dido_strerror(errno));
        return 1;
    }
    struct zr4dido_snapshot now;
    int code = zr4dido_read_snapshot(board, &now);
    /* The library prints nothing: a lock path that cannot serialise us
     * (a folder planted there, say) is for the program to tell. */
    const int lock = zr4dido_lock_state(board);
    if (lock != 0) {
        fprintf(stderr, "snapshot: %s: %s; going on without the lock\n", ZR4DIDO_LOCK_PATH,
                zr4dido_strerror(lock));
    }
    for (int i = 0; code == 0 && i < ZR4DIDO_PIN_COUNT; ++i) {
        const struct zr4dido_pin_info* pin = zr4dido_pin(i);
        printf("%02d %s %-3s %d\n", pin->number, pin->label, (now.inputs >> i) & 1 ? "in" : "out",
               (now.levels >> i) & 1);
    }
    const int pins[] = {1, 2};
    const int levels[] = {ZR4DIDO_HIGH, ZR4DIDO_LOW};
    if (code == 0) {
        code = zr4dido_set_outputs(board, pins, levels, 2);
    }
    int direction = 0;
    int level = 0;
    if (code == 0) {
        code = zr4dido_get(board, 1, &direction, &level);
    }
    if (code == 0) {
        printf("01 now %s %d\n", direction == ZR4DIDO_INPUT ? "in" : "out", level);
    }
    zr4dido_close(board);
    if (code != 0) {
        fprintf(stderr, "snapshot: %s\n", zr4dido_strerror(code));
        return 1;
    }
    return 0;
}
