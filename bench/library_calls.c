/*
 * library_calls: opens the board and makes one library call, so that a
 * trace of it under vboard shows what that call costs in port accesses
 * (bench/accesses.sh). Run only under vboard.
 *
 *   library_calls open|snapshot|levels|get|set_output|outputs_one_register|
 *                 outputs_both_groups|chip_id
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zr4dido.h>

/* Makes the one call `name` selects on an open handle and returns its code. "open" makes none, so
   its trace holds only what zr4dido_open() and zr4dido_close() do. Any other name gives -EINVAL. */
static int call(struct zr4dido* board, const char* name)
{
    struct zr4dido_snapshot snapshot;
    int direction = 0;
    int level = 0;
    uint16_t id = 0;
    uint8_t pin_levels = 0;
    const int one_register[] = {1, 2, 3};
    const int both_groups[] = {1, 4};
    /* Levels line up with the pin arrays by position: the two-pin call reads only the first two,
       high for pin 1 and low for pin 4. */
    const int levels[] = {ZR4DIDO_HIGH, ZR4DIDO_LOW, ZR4DIDO_HIGH};
    if (strcmp(name, "open") == 0) {
        return 0;
    }
    if (strcmp(name, "snapshot") == 0) {
        return zr4dido_read_snapshot(board, &snapshot);
    }
    if (strcmp(name, "levels") == 0) {
        return zr4dido_read_levels(board, &pin_levels);
    }
    if (strcmp(name, "get") == 0) {
        return zr4dido_get(board, 12, &direction, &level);
    }
    if (strcmp(name, "set_output") == 0) {
        return zr4dido_set_output(board, 4, ZR4DIDO_HIGH);
    }
    if (strcmp(name, "outputs_one_register") == 0) {
        return zr4dido_set_outputs(board, one_register, levels, 3);
    }
    if (strcmp(name, "outputs_both_groups") == 0) {
        return zr4dido_set_outputs(board, both_groups, levels, 2);
    }
    if (strcmp(name, "chip_id") == 0) {
        /* 0x2E is the board's own pair, so this read runs on the port permission the handle
           already has. */
        return zr4dido_chip_id(board, 0x2E, &id);
    }
    return -EINVAL;
}

int main(int argc, char* argv[])
{
    /* Exit 2 marks a wrong command line, 1 a failed open or call. */
    if (argc != 2) {
        fputs("usage: library_calls CALL\n", stderr);
        return 2;
    }
    struct zr4dido* board = zr4dido_open();
    if (board == NULL) {
        fprintf(stderr, "library_calls: %s\n", zr4dido_strerror(errno));
        return 1;
    }
    const int code = call(board, argv[1]);
    zr4dido_close(board);
    /* A negative library code and a positive errno both go through zr4dido_strerror(). */
    if (code != 0) {
        fprintf(stderr, "library_calls: %s: %s\n", argv[1], zr4dido_strerror(code));
        return 1;
    }
    return 0;
}
