#pragma once

#include <functional>

#include "base/error.h"

namespace monitor {

// Starts a detached worker thread with a small stack, so thousands of checkers fit in little
// memory. When the system has no thread to give (a task limit, memory), the work does not run
// and the system's reason comes back; the caller still holds the work and decides what next.
base::MaybeError startWorker(const std::function<void()>& work);

// Has the kernel keep this process's futexes in its large system-wide table. Kernels that give
// each process a table of its own size it by the number of cores (16 slots here), so with
// thousands of workers asleep every wake-up walks past hundreds of unrelated sleepers. Kernels
// without such tables refuse the request, which changes nothing.
void useSystemFutexTable();

}  // namespace monitor
