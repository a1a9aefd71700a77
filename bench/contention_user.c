/*
 * contention_user: the busiest neighbour the board can have. Calls
 * zr4dido_read_snapshot() back to back for SECONDS and prints how long each
 * call took (the wait for the lock included): the number of calls, the
 * median, the 99th percentile and the longest, in microseconds
 * (bench/contention.sh). Run only under vboard.
 *
 *   contention_user SECONDS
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
    if (argc != 2) {
        fputs("usage: contention_user SECONDS\n", stderr);
        return 2;
    }
    const double end = now_us() + atof(argv[1]) * 1e6;
    struct zr4dido* board = zr4dido_open();
    if (board == NULL) {
        fprintf(stderr, "contention_user: %s\n", zr4dido_strerror(errno));
        return 1;
    }
    size_t count = 0;
    size_t room = 1024;
    double* took = malloc(room * sizeof *took);
    struct zr4dido_snapshot snapshot;
    for (double start = now_us(); took != NULL && start < end; start = now_us()) {
        if (zr4dido_read_snapshot(board, &snapshot) != 0) {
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
    zr4dido_close(board);
    if (took == NULL || count == 0) {
        free(took);
        return 1;
    }
    qsort(took, count, sizeof *took, by_value);
    printf("calls=%zu p50_us=%.0f p99_us=%.0f max_us=%.0f\n", count, took[count / 2],
           took[count * 99 / 100], took[count - 1]);
    free(took);
    return 0;
}
