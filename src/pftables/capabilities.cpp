#include "pftables/capabilities.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/errno_text.h"

namespace pftables {

namespace {

constexpr std::uint64_t bit(int capability) { return std::uint64_t{1} << capability; }

struct CapabilitySets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

CapabilitySets currentSets() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    CapabilitySets sets;
    if (::syscall(SYS_capget, &header, data) != 0) {
        return sets;
    }
    auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    sets.effective = join(data[0].effective, data[1].effective);
    sets.permitted = join(data[0].permitted, data[1].permitted);
    sets.inheritable = join(data[0].inheritable, data[1].inheritable);
    return sets;
}

base::MaybeError setSets(const CapabilitySets& sets) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    auto low = [](std::uint64_t set) { return static_cast<std::uint32_t>(set); };
    auto high = [](std::uint64_t set) { return static_cast<std::uint32_t>(set >> 32); };
    data[0] = {low(sets.effective), low(sets.permitted), low(sets.inheritable)};
    data[1] = {high(sets.effective), high(sets.permitted), high(sets.inheritable)};
    if (::syscall(SYS_capset, &header, data) != 0) {
        return base::systemError("capset", errno);
    }
    return std::nullopt;
}

// Every capability but `kept` out of the bounding set. That takes CAP_SETPCAP, which a service
// started as root has and one given only CAP_NET_ADMIN (as the unit does) has not; its bounding
// set then stays, and no-new-privileges keeps an exec from using it.
base::MaybeError narrowBoundingSet(std::uint64_t kept, const CapabilitySets& held) {
    if ((held.effective & bit(CAP_SETPCAP)) == 0) {
        return std::nullopt;
    }
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        if ((kept & bit(capability)) == 0 && ::prctl(PR_CAPBSET_DROP, capability) != 0) {
            return base::systemError("prctl PR_CAPBSET_DROP", errno);
        }
    }
    return std::nullopt;
}

// Whether any of the real, effective and saved user ids is root's: an exec by such a process is
// granted every capability of its bounding set.
bool holdsRootUid() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    return ::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}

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

base::MaybeError setNoNewPrivileges() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return base::systemError("prctl PR_SET_NO_NEW_PRIVS", errno);
    }
    return std::nullopt;
}

base::MaybeError clearAmbient() {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return base::systemError("prctl PR_CAP_AMBIENT_CLEAR_ALL", errno);
    }
    return std::nullopt;
}

}  // namespace

base::MaybeError keepOnlyNetAdmin() {
    const CapabilitySets held = currentSets();
    const std::uint64_t kept = held.permitted & bit(CAP_NET_ADMIN);
    if (auto err = narrowBoundingSet(bit(CAP_NET_ADMIN), held)) {
        return err;
    }
    if (auto err = clearAmbient()) {
        return err;
    }
    if (auto err = setSets({kept, kept, kept})) {
        return err;
    }
    if (kept != 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
        return base::systemError("prctl PR_CAP_AMBIENT_RAISE", errno);
    }
    // Root's exec of pfctl would be granted the whole bounding set, which narrowing needs
    // CAP_SETPCAP for, and so would the securebits that stop the grant. Without it,
    // no-new-privileges holds every exec's permitted set within ours: CAP_NET_ADMIN at most.
    if ((held.effective & bit(CAP_SETPCAP)) == 0 && holdsRootUid()) {
        return setNoNewPrivileges();
    }
    return std::nullopt;
}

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

}  // namespace pftables
