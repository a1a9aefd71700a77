/*
 * contention_user: the busiest neighbour the board can have. Calls
 * zr4dido_read_snapshot() (or, with CALL levels, zr4dido_read_levels())
 * back to back for SECONDS and prints how long each
 * call took (the wait for the lock included): the number of calls, the
 * median, the 99th percentile, the longest and the mean, in microseconds
 * (bench/contention.sh). With LOCK_FILE, the handle holds that lock file
 * from the open on (ZR4DIDO_HOLD_LOCK), so that nothing waits for another
 * user of the board and the calls measure vboard (bench/vboard_access.sh,
 * bench/sample.py). At least one call is made. Run only under vboard.
 *
 *   contention_user SECONDS [LOCK_FILE [snapshot|levels]]
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zr4dido.h>

static double now_us(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b)
{
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char* argv[])
{
    const int levels_only = argc == 4 && strcmp(argv[3], "levels") == 0;
    if (argc < 2 || argc > 4 || (argc == 4 && !levels_only && strcmp(argv[3], "snapshot") != 0)) {
        fputs("usage: contention_user SECONDS [LOCK_FILE [snapshot|levels]]\n", stderr);
        return 2;
    }
    if (getenv("VBOARD") == NULL) {
        fputs("contention_user: runs only under vboard\n", stderr);
        return 2;
    }
    const double begin = now_us();
    const double end = begin + atof(argv[1]) * 1e6;
    const struct zr4dido_options own_lock = {argc >= 3 ? argv[2] : NULL, ZR4DIDO_HOLD_LOCK};
    struct zr4dido* board = argc >= 3 ? zr4dido_open_with(&own_lock) : zr4dido_open();
    if (board == NULL) {
        fprintf(stderr, "contention_user: %s\n", zr4dido_strerror(errno));
        return 1;
    }
    size_t count = 0;
    size_t room = 1024;
    double* took = malloc(room * sizeof *took);
    struct zr4dido_snapshot snapshot;
    uint8_t levels = 0;
    for (double start = now_us(); took != NULL && (count == 0 || start < end); start = now_us()) {
        const int code = levels_only ? zr4dido_read_levels(board, &levels)
                                     : zr4dido_read_snapshot(board, &snapshot);
        if (code != 0) {
            break;
        }
        if (count == room) {
            room *= 2;
            double* more = realloc(took, room * sizeof *took);
            if (more == NULL) {
                break;
            }
            took = more;
        }
        took[count++] = now_us() - start;
    }
    const double mean = (now_us() - begin) / (double)(count > 0 ? count : 1);
    zr4dido_close(board);
    if (took == NULL || count == 0) {
        free(took);
        return 1;
    }
    qsort(took, count, sizeof *took, by_value);
    printf("calls=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f mean_us=%.1f\n", count, took[count / 2],
           took[count * 99 / 100], took[count - 1], mean);
    free(took);
    return 0;
}
