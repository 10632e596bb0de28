#pragma once

#include <functional>

// Starts a detached worker thread with a small stack, so thousands of checkers fit in little
// memory. Retries while the system is short of resources; the work always runs.
void startWorker(std::function<void()> work);
