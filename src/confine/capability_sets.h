#pragma once

#include <cstdint>

#include "base/error.h"

namespace confine {

// The steps both processes take to narrow what they hold: the runner down to CAP_NET_ADMIN, the
// main process down to nothing.

constexpr std::uint64_t bit(int capability) { return std::uint64_t{1} << capability; }

struct CapabilitySets {
    std::uint64_t effective = 0;
    std::uint64_t permitted = 0;
    std::uint64_t inheritable = 0;
};

// This thread's sets; all empty when capget fails.
CapabilitySets currentSets();
base::MaybeError setSets(const CapabilitySets& sets);

// Every capability but `kept` out of the bounding set. That takes CAP_SETPCAP, which a service
// started as root has and one given only CAP_NET_ADMIN (as the unit does) has not; its bounding
// set then stays, and no-new-privileges keeps an exec from using it.
base::MaybeError narrowBoundingSet(std::uint64_t kept, const CapabilitySets& held);

// Whether any of the real, effective and saved user ids is root's: an exec by such a process is
// granted every capability of its bounding set.
bool holdsRootUid();

base::MaybeError setNoNewPrivileges();
base::MaybeError clearAmbient();

}  // namespace confine
