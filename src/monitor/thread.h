#pragma once

#include <functional>

namespace monitor {

// Starts a detached worker thread with a small stack, so thousands of checkers fit in little
// memory. Retries while the system is short of resources; the work always runs.
void startWorker(std::function<void()> work);

// Has the kernel keep this process's futexes in its large system-wide table. Kernels that give
// each process a table of its own size it by the number of cores (16 slots here), so with
// thousands of workers asleep every wake-up walks past hundreds of unrelated sleepers. Kernels
// without such tables refuse the request, which changes nothing.
void useSystemFutexTable();

}  // namespace monitor
