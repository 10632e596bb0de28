#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace pftables {

// Long enough for any sane pfctl; short enough that a hung one cannot hold its group, or the
// stop sequence, for ever.
inline constexpr std::chrono::milliseconds commandTimeLimit = std::chrono::seconds(60);

// Runs the program at the absolute `path` with argument zero `name` and `args`, standard input,
// output and error on the null device, and waits for it. Nothing on a normal exit with status 0;
// otherwise why not (start failure, exit status, signal, time limit). A program still running
// after `limit` is killed and reaped.
base::MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = commandTimeLimit);

// Starts the program at the absolute `path` with `argv` and `envp` as runProgram does, on a
// stack lent from the calling thread. A `keepFd` of 3 or more reaches the program as descriptor
// 3 (without close-on-exec); -1 hands down nothing beyond 0, 1 and 2. Returns the child's pid,
// or minus the errno of the step that failed (the child is then already reaped).
pid_t startChild(const char* path, char* const* argv, char* const* envp, int keepFd);

// Nothing for a normal exit with status 0; otherwise how the process ended.
base::MaybeError describeWaitStatus(int status);

}  // namespace pftables
