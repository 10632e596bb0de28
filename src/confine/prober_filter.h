#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace confine {

/// The main process's system-call filter, for good: the calls of the loop, the probes, the HTTP
/// client (TLS, HTTP/2, c-ares), the logger and malloc, files opened read-only, sockets of the
/// inet, inet6 and unix families, no executable mapping, SIGKILL only to `runner` (0: none) and
/// signals to itself. Any other call kills the process.
base::MaybeError loadProberFilter(pid_t runner);

}  // namespace confine
