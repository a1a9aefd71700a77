#include "trace_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vboard {

namespace {

int trace_fd = -1;

} // namespace

bool Open_Trace(const char* path, std::string& error)
{
    trace_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (trace_fd < 0) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void Trace(const char* format, ...)
{
    if (trace_fd < 0) {
        return;
    }
    char line[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n <= 0) {
        return;
    }
    std::size_t len = static_cast<std::size_t>(n) < sizeof line - 1 ? static_cast<std::size_t>(n)
                                                                    : sizeof line - 2;
    line[len++] = '\n';
    // One write per line, on a descriptor opened for appending, so lines of
    // concurrent vboard processes do not mix.
    if (write(trace_fd, line, len) < 0) {
        trace_fd = -1;
    }
}

} // namespace vboard
