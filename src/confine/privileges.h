#pragma once

#include "base/error.h"

namespace confine {

// The main process's, once the runner has started: every capability gone (effective, permitted,
// inheritable, ambient, and the bounding set where CAP_SETPCAP allows dropping it), root's uid
// left for nobody and nogroup (65534) with no supplementary group when any uid was root's, and
// no privilege that a later exec could gain.
base::MaybeError dropAllPrivileges();

}  // namespace confine
