#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "loop/task.h"

namespace runner {

// Long enough for any sane pfctl; short enough that a hung one cannot hold its group, or the
// stop sequence, for ever.
inline constexpr std::chrono::milliseconds commandTimeLimit = std::chrono::seconds(60);

// Runs the program at the absolute `path` with argument zero `name` and `args` (see startChild
// for what it gets), and waits on the loop for its end: true when it exited with status 0. One
// still running after `limit` is killed with everything it started. When it ends, whatever it
// left behind is ended too. The strings are the caller's and must outlive the await.
loop::Task<bool> runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = commandTimeLimit);

}  // namespace runner
