// Real port access on x86 Linux. This is the one file that includes
// <sys/io.h>; plain outb/inb only (no pausing variants, no extra accesses).
#include "platform_io.h"

#include <sys/io.h>

#include "lock_file.h"

int Port_Permission(std::uint16_t first, unsigned count, int on)
{
    return ioperm(first, count, on);
}

void Port_Write(std::uint16_t port, std::uint8_t value)
{
    outb(value, port);
}

std::uint8_t Port_Read(std::uint16_t port)
{
    return inb(port);
}

int Port_Lock_Open(const char* path)
{
    return Open_Lock_File(path);
}

int Port_Lock(int fd, int operation)
{
    return fd >= 0 ? Lock_File(fd, operation) : 0;
}
