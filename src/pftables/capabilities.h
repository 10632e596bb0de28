#pragma once

#include "base/error.h"

namespace pftables {

// The command runner's: CAP_NET_ADMIN kept, when held, in every set (ambient too, so that a
// pfctl started by a user other than root holds it as well) and nothing else; as root, the
// bounding set too, so that a pfctl started by root gets no more.
base::MaybeError keepOnlyNetAdmin();

// The main process's, once the runner has started: every capability gone (effective, permitted,
// inheritable, ambient, and the bounding set where CAP_SETPCAP allows dropping it), and no
// privilege that a later exec could gain.
base::MaybeError dropAllCapabilities();

}  // namespace pftables
