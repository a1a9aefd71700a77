// zr4-didod's listening Unix socket.
#pragma once

#include <string>
#include <sys/types.h>

namespace zr4::didod {

// Creates the listening socket at `path`: mode 0660, group `group` (-1 to
// leave it), replacing a stale socket file but never a live one or anything
// that is not a socket. The descriptor (non-blocking), or -1 and `error`.
int Listen_Unix(const std::string& path, gid_t group, std::string& error);

} // namespace zr4::didod
