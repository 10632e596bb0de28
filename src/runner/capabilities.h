#pragma once

#include "base/error.h"

namespace runner {

// The command runner's: CAP_NET_ADMIN kept, when held, in every set (ambient too, so that a
// pfctl started by a user other than root holds it as well) and nothing else; as root, the
// bounding set too, so that a pfctl started by root gets no more. A root uid that may not
// narrow the bounding set (no CAP_SETPCAP) sets no-new-privileges instead, with the same effect
// on what pfctl holds.
base::MaybeError keepOnlyNetAdmin();

}  // namespace runner
