#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <vector>

namespace runner {

// What a command started must not outlive it. The service is the child subreaper of its own
// processes: whatever a command leaves behind is handed to the service when its parent ends,
// and is ended and reaped here.

// Makes the service the subreaper of its descendants. Call once, before the first command.
void becomeSubreaper();

// Stops the whole tree under `root` (its children, theirs, ...), top down, so that nothing in it
// can start or reap anything more, then kills all of it, `root` last. Exact as long as `root`
// has not been reaped: a stopped parent reaps nothing, so no number in the tree is reused while
// it is walked.
void killTree(pid_t root);

// The service's own children that are not commands still running (`commands`): what ended
// commands left behind. Kills each with its tree and reaps those that have ended. True when a
// killed one is still to be reaped: it is once it has ended, at a later call.
bool endLeftovers(const std::set<pid_t>& commands);

// Kills every child of the service with its tree, commands and leftovers alike, and reaps them
// all, looking again until none is left or `bound` has passed: for the runner's end, once the
// main process has gone. It blocks, since nothing else is left to do.
void endEveryChild(std::chrono::milliseconds bound);

}  // namespace runner
