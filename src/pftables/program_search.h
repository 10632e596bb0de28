#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace pftables {

// Long enough for any sane pfctl; short enough that a hung one cannot hold its group, or the
// stop sequence, for ever.
inline constexpr std::chrono::milliseconds commandTimeLimit = std::chrono::seconds(60);

// The shortest equivalent of a path by text alone: no repeated "/", no "." components, each
// ".." taken back together with the component before it. An empty result is ".".
std::string cleanPath(std::string_view path);

struct ProgramSearch {
    enum class Outcome {
        found,    // the first executable lies in an absolute directory: run it
        refused,  // the first executable lies in an empty or relative entry: run nothing
        missing,  // no entry holds an executable
    };
    Outcome outcome = Outcome::missing;
    std::string path;  // the winning candidate, cleaned; empty when missing
};

// Looks for `name` in the directories of `searchPath` (the value of PATH, nullptr when unset),
// in order. A candidate qualifies when stat() finds it, it is not a directory and it has any
// execute bit; the first one ends the search.
ProgramSearch findProgram(std::string_view name, const char* searchPath);

// Runs the program at the absolute `path` with argument zero `name` and `args`, standard input,
// output and error on the null device, and waits for it. Nothing on a normal exit with status 0;
// otherwise why not (start failure, exit status, signal, time limit). A program still running
// after `limit` is killed and reaped.
MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = commandTimeLimit);

}  // namespace pftables
