/* A library user's program: compiled by library_install_test.sh against the
 * installed header and library (pkg-config, the static library, the CMake
 * package) and run under vboard. It prints what every call returns. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <zr4dido.h>

static void print_snapshot(struct zr4dido* board)
{
    struct zr4dido_snapshot now = {0, 0};
    const int code = zr4dido_read_snapshot(board, &now);
    printf("snapshot: %d inputs=%02x levels=%02x\n", code, now.inputs, now.levels);
}

int main(void)
{
    struct zr4dido* board = zr4dido_open();
    if (board == NULL) {
        printf("open: NULL errno=%s\n", errno == EPERM ? "EPERM" : strerror(errno));
        return 1;
    }
    print_snapshot(board);
    const int outputs[] = {1, 3, 4};
    const int high[] = {ZR4DIDO_HIGH, ZR4DIDO_HIGH, ZR4DIDO_HIGH};
    printf("set_outputs 01 03 04: %d\n", zr4dido_set_outputs(board, outputs, high, 3));
    printf("set_input 12: %d\n", zr4dido_set_input(board, 12));
    const int input[] = {12};
    printf("set_outputs 12: %d\n", zr4dido_set_outputs(board, input, high, 1));
    int direction = -1;
    int level = -1;
    const int code = zr4dido_get(board, 4, &direction, &level);
    printf("get 04: %d %d %d\n", code, direction, level);
    printf("get 05: %d\n", zr4dido_get(board, 5, &direction, &level));
    print_snapshot(board);
    zr4dido_close(board);
    printf("closed\n");
    return 0;
}
