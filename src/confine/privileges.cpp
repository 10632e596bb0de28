#include "confine/privileges.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "confine/capability_sets.h"

namespace confine {

namespace {

// Root's uid and groups given up for Debian's nobody and nogroup: they own no file, so nothing
// that root owns (a PATH directory of pfctl, the runner's /proc files) stays writable, and no
// root process can be signalled. Supplementary groups first, then the gids, then the uids, as
// each step needs the capability that the next one takes away.
base::MaybeError leaveRootUid() {
    constexpr uid_t nobody = 65534;
    constexpr gid_t nogroup = 65534;
    const char* failed = nullptr;
    if (::setgroups(0, nullptr) != 0) {
        failed = "setgroups";
    } else if (::setresgid(nogroup, nogroup, nogroup) != 0) {
        failed = "setresgid";
    } else if (::setresuid(nobody, nobody, nobody) != 0) {
        failed = "setresuid";
    }
    if (failed == nullptr) {
        return std::nullopt;
    }
    const int error = errno;
    base::Error err = base::systemError(failed, error);
    if (error == EPERM) {
        err.message += " (a service started as root needs CAP_SETGID and CAP_SETUID to leave root)";
    }
    return err;
}

}  // namespace

base::MaybeError dropAllPrivileges() {
    if (auto err = narrowBoundingSet(0, currentSets())) {
        return err;
    }
    if (auto err = clearAmbient()) {
        return err;
    }
    if (holdsRootUid()) {
        if (auto err = leaveRootUid()) {
            return err;
        }
    }
    if (auto err = setSets({})) {
        return err;
    }
    return setNoNewPrivileges();
}

}  // namespace confine
