/*
 * Wraps the capget, capset and prctl calls through which a thread gives up privileges; the steps
 * that change something return the failed call and its errno. No state is kept here, so the order
 * is up to the caller: narrowBoundingSet needs CAP_SETPCAP still effective and must run before
 * setSets takes it away.
 */
#include "confine/capability_sets.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace confine {

CapabilitySets currentSets() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    CapabilitySets sets;
    if (::syscall(SYS_capget, &header, data) != 0) {
        return sets;
    }
    // Version 3 splits each 64-bit set into two 32-bit words: capability 40 is bit 8 of data[1].
    // Widening before the shift keeps the high word's bits.
    auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
    sets.effective = join(data[0].effective, data[1].effective);
    sets.permitted = join(data[0].permitted, data[1].permitted);
    sets.inheritable = join(data[0].inheritable, data[1].inheritable);
    return sets;
}

// Replaces all three sets at once; the kernel refuses a permitted set larger than the current one.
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

base::MaybeError narrowBoundingSet(std::uint64_t kept, const CapabilitySets& held) {
    if ((held.effective & bit(CAP_SETPCAP)) == 0) {
        return std::nullopt;
    }
    // Reading a number past the kernel's last capability fails, which ends the loop, so
    // capabilities newer than the headers are dropped too.
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability) >= 0; ++capability) {
        if ((kept & bit(capability)) == 0 && ::prctl(PR_CAPBSET_DROP, capability) != 0) {
            return base::systemError("prctl PR_CAPBSET_DROP", errno);
        }
    }
    return std::nullopt;
}

// A failed getresuid counts as root, so that dropAllPrivileges still tries to leave it.
bool holdsRootUid() {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    return ::getresuid(&real, &effective, &saved) != 0 || real == 0 || effective == 0 || saved == 0;
}

// Cannot be undone, and children inherit it.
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

}  // namespace confine
