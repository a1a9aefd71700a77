// zr4-didod's privileges: started as root (or with CAP_SYS_RAWIO), it keeps
// them only to open the board, its sockets and its runtime files, and runs
// as its configured user from then on.
#pragma once

#include <string>

namespace zr4::didod {

// Becomes `user` for good: no supplementary group but the user's own, its
// uid and gid, no capability left in any set, no way back to root. "root"
// changes nothing. False, logged, when any step fails.
bool Drop_Privileges(const std::string& user);

} // namespace zr4::didod
