#include "runner/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdint>

#include "base/errno_text.h"
#include "confine/capability_sets.h"

namespace runner {

using confine::bit;

base::MaybeError keepOnlyNetAdmin() {
    const confine::CapabilitySets held = confine::currentSets();
    const std::uint64_t kept = held.permitted & bit(CAP_NET_ADMIN);
    if (auto err = confine::narrowBoundingSet(bit(CAP_NET_ADMIN), held)) {
        return err;
    }
    if (auto err = confine::clearAmbient()) {
        return err;
    }
    if (auto err = confine::setSets({kept, kept, kept})) {
        return err;
    }
    if (kept != 0 && ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
        return base::systemError("prctl PR_CAP_AMBIENT_RAISE", errno);
    }
    // Root's exec of pfctl would be granted the whole bounding set, which narrowing needs
    // CAP_SETPCAP for, and so would the securebits that stop the grant. Without it,
    // no-new-privileges holds every exec's permitted set within ours: CAP_NET_ADMIN at most.
    if ((held.effective & bit(CAP_SETPCAP)) == 0 && confine::holdsRootUid()) {
        return confine::setNoNewPrivileges();
    }
    return std::nullopt;
}

}  // namespace runner
