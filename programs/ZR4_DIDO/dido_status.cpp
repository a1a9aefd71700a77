/*
 * Prints each refusal's message and returns the exit status it ends with. Lock_Not_In_Use only
 * warns and returns nothing.
 */
#include "dido_status.h"

#include <cstdio>

#include "zr4dido.h"

int Invalid_Parameters()
{
    std::puts("Invalid parameters! use -h or -? to get help. ");
    return STATUS_INVALID;
}

int Invalid_Pin()
{
    std::fputs("Invalid GPIO pin!", stdout);
    return STATUS_INVALID;
}

int Unknown_Argument()
{
    std::puts("Unknown argument! use -h or -? to get help.");
    return STATUS_USAGE;
}

int Permission_Refused(const char* operation)
{
    // The same text is printed whatever step was refused; only the operation name changes.
    std::fprintf(
        stderr,
        "%s: The caller of ioperm() needs root privilege to get the permission of IO ports.\n",
        operation);
    return STATUS_NO_PERMISSION;
}

void Lock_Not_In_Use(const char* path, int code)
{
    // zr4dido_strerror gives the text for the lock code.
    std::fprintf(stderr, "ZR4_DIDO: %s: %s; going on without the lock\n", path,
                 zr4dido_strerror(code));
}
