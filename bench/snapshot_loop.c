/*
 * snapshot_loop: zr4dido_read_snapshot() back to back, for what a port
 * access costs under vboard (bench/vboard_access.sh). The handle holds a lock
 * file of its own from the open on (ZR4DIDO_HOLD_LOCK), so the calls measure
 * vboard and nothing waits for another user of the board. Prints the number
 * of calls and the median and mean time of a call in microseconds. Refuses
 * to run outside vboard.
 *
 *   snapshot_loop CALLS LOCK_FILE
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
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
    if (argc != 3 || atol(argv[1]) <= 0) {
        fputs("usage: snapshot_loop CALLS LOCK_FILE\n", stderr);
        return 2;
    }
    if (getenv("VBOARD") == NULL) {
        fputs("snapshot_loop: runs only under vboard\n", stderr);
        return 2;
    }
    const size_t calls = (size_t)atol(argv[1]);
    const struct zr4dido_options options = {argv[2], ZR4DIDO_HOLD_LOCK};
    struct zr4dido* board = zr4dido_open_with(&options);
    if (board == NULL) {
        fprintf(stderr, "snapshot_loop: %s\n", zr4dido_strerror(errno));
        return 1;
    }
    double* took = malloc(calls * sizeof *took);
    struct zr4dido_snapshot snapshot;
    size_t done = 0;
    const double first = now_us();
    for (double start = first; took != NULL && done < calls; start = now_us()) {
        if (zr4dido_read_snapshot(board, &snapshot) != 0) {
            break;
        }
        took[done++] = now_us() - start;
    }
    const double total = now_us() - first;
    zr4dido_close(board);
    if (took == NULL || done < calls) {
        free(took);
        return 1;
    }
    qsort(took, done, sizeof *took, by_value);
    printf("calls=%zu p50_us=%.1f mean_us=%.1f\n", done, took[done / 2], total / (double)done);
    free(took);
    return 0;
}
