#pragma once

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

}  // namespace pftables
