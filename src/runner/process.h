#pragma once

namespace runner {

// The command runner's whole life, in the child that the main process forks at start-up: it
// narrows itself to what running pfctl takes, waits for its catalogue on `channel`, says whether
// it is ready, serves requests until the main process closes its end, then ends and reaps every
// child left and exits.
// No parent-death signal: the runner learns of the main process's end from its channel, which no
// other process holds, and must outlive it long enough to end and reap every command's tree.
[[noreturn]] void runRunner(int channel);

}  // namespace runner
