#pragma once

#include "base/error.h"

namespace pftables {

// The command runner's: CAP_NET_ADMIN kept, when held, in every set (ambient too, so that a
// pfctl started by a user other than root holds it as well) and nothing else; as root, the
// bounding set too, so that a pfctl started by root gets no more. A root uid that may not
// narrow the bounding set (no CAP_SETPCAP) sets no-new-privileges instead, with the same effect
// on what pfctl holds.
base::MaybeError keepOnlyNetAdmin();

// The main process's, once the runner has started: every capability gone (effective, permitted,
// inheritable, ambient, and the bounding set where CAP_SETPCAP allows dropping it), root's uid
// left for nobody and nogroup (65534) with no supplementary group when any uid was root's, and
// no privilege that a later exec could gain.
base::MaybeError dropAllPrivileges();

}  // namespace pftables
