#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace confine {

/// Confines the calling process, which probes servers, for good, once its start-up is over
/// (privileges dropped, authorities read, sockets of the loop made): a Landlock ruleset that
/// lets it read only the files name lookups read per lookup, then the system-call filter
/// (prober_filter.h). The time zone is loaded first, so the logger reads no file again. A kernel
/// without Landlock is logged in one line and not a failure; anything else that fails is.
base::MaybeError confineProber(pid_t runner);

}  // namespace confine
