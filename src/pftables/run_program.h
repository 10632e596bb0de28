#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

// Every signal, as a set for startChild: bit n-1 stands for signal n.
inline constexpr std::uint64_t allSignals = ~std::uint64_t{0};

// Starts the program at the absolute `path` with `argv` and `envp` as runProgram does, on a
// stack lent from the calling thread. A `keepFd` of 3 or more reaches the program as descriptor
// 3 (without close-on-exec); -1 hands down nothing beyond 0, 1 and 2. The child sets the signals
// in `resetSignals` back to their default action; a caller that knows which of its own actions
// are not the default (and that has no handler that could run in the child) names just those.
// Returns the child's pid, or minus the errno of the step that failed (the child is then
// already reaped).
pid_t startChild(const char* path, char* const* argv, char* const* envp, int keepFd,
                 std::uint64_t resetSignals = allSignals);

// As startChild, for the program held in the file that `imageFd` (close-on-exec) is open on,
// such as a memory file: it needs no path in the file system.
pid_t startChildFromImage(int imageFd, char* const* argv, char* const* envp, int keepFd);

// What a child started by startChildInSlot needs until it has been reaped: the child runs on the
// slot's stack and reads its path and arguments from it, so the slot stays where it is, untouched,
// until then. Slots are meant to be kept and used again.
struct ChildSlot {
    std::vector<char> bytes;     // the caller's: where the path and arguments live
    std::vector<char*> strings;  // the caller's: the path, then argument zero on, then nullptr
    int failure = 0;             // after the reap: the errno of the step that failed before execve
    std::unique_ptr<unsigned char[]> stack;
    alignas(void*) unsigned char plan[64];
};

inline constexpr int keepNiceness = 100;  // outside the range of nice values

// Starts the program at `strings` of the slot as startChild does (no descriptor kept), but
// returns without waiting for the child to reach execve, so that a caller that starts many
// programs does not wait for each: the child shares the caller's memory and descriptor table
// until then, and touches nothing of the caller's but the slot. For a single-threaded caller
// with no signal handlers. The child takes the nice value `niceness` unless it is keepNiceness.
// Returns the pid or minus the errno of clone; a failure in the child shows when it is reaped,
// as exit status 127 with `failure` set.
pid_t startChildInSlot(ChildSlot& slot, char* const* envp, std::uint64_t resetSignals,
                       int niceness = keepNiceness);

// The signals whose action in this process is not the default.
std::uint64_t signalsNotAtDefault();

// Nothing for a normal exit with status 0; otherwise how the process ended.
base::MaybeError describeWaitStatus(int status);

}  // namespace pftables
