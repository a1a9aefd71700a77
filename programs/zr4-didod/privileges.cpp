#include "privileges.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <iterator>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log.h"

namespace zr4::didod {

namespace {

std::string Errno_Text()
{
    return std::strerror(errno);
}

// No capability left in any set, the ambient one included.
bool Drop_Capabilities()
{
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    __user_cap_data_struct left[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, left) != 0) {
        return false;
    }
    const bool any_left = std::any_of(std::begin(left), std::end(left), [](const auto& word) {
        return word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
    });
    return !any_left && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, CAP_SYS_RAWIO, 0, 0) != 1;
}

// The process has no supplementary group but, at most, `gid`.
bool Only_Group(gid_t gid)
{
    gid_t groups[64];
    const int count = getgroups(64, groups);
    return count == 0 || (count == 1 && groups[0] == gid);
}

} // namespace

bool Drop_Privileges(const std::string& user)
{
    if (user == "root") {
        return true;
    }
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) {
        log::Error("no user " + user);
        return false;
    }
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    // Started as the user already (systemd's User= with ambient
    // capabilities), setgroups may be refused: then there must be no group
    // to drop.
    if (setgroups(1, &gid) != 0 && !Only_Group(gid)) {
        log::Error("cannot drop the supplementary groups: " + Errno_Text());
        return false;
    }
    if (((getgid() != gid || getegid() != gid) && setgid(gid) != 0) ||
        ((getuid() != uid || geteuid() != uid) && setuid(uid) != 0)) {
        log::Error("cannot drop privileges to " + user + ": " + Errno_Text());
        return false;
    }
    // setuid from root has cleared the capabilities; a start as the user
    // keeps the ones it was given.
    if (!Drop_Capabilities()) {
        log::Error("cannot drop the capabilities: " + Errno_Text());
        return false;
    }
    if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid ||
        !Only_Group(gid) || (uid != 0 && setuid(0) == 0)) {
        log::Error("privileges to " + user + " not dropped for good");
        return false;
    }
    log::Info("running as " + user);
    return true;
}

} // namespace zr4::didod
