#pragma once

#include <string>
#include <string_view>

namespace runner {

// The shortest equivalent of a path by text alone: no repeated "/", no "." components, each
// ".." taken back together with the component before it. An empty result is ".".
std::string cleanPath(std::string_view path);

struct ProgramSearch {
    enum class Verdict {
        found,    // the first executable lies in an absolute directory: run it
        refused,  // the first executable lies in an empty or relative entry: run nothing
        missing,  // no entry holds an executable
    };
    Verdict verdict = Verdict::missing;
    std::string path;  // the winning candidate, cleaned; empty when missing
};

// Looks for `name` in the directories of `searchPath` (the value of PATH, nullptr when unset),
// in order. A candidate qualifies when stat() finds it, it is not a directory and it has any
// execute bit; the first one ends the search.
ProgramSearch findProgram(std::string_view name, const char* searchPath);

}  // namespace runner
