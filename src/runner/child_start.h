#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace runner {

// What a child started by startChild needs until it has been reaped: the child runs on the
// slot's stack and reads its path and arguments from it, so the slot stays where it is,
// untouched, until then.
struct ChildSlot {
    std::vector<char> bytes;     // where the path and arguments live
    std::vector<char*> strings;  // the path, then argument zero on, then nullptr
    int failure = 0;             // after the reap: the errno of the step that failed before execve
    std::unique_ptr<unsigned char[]> stack;
    alignas(void*) unsigned char plan[64];

    // Fills `bytes` and `strings` with the path, argument zero `name` and `args`.
    void set(const std::string& path, const std::string& name, const std::vector<std::string>& args);
};

// Starts the program at `strings` of the slot, with argument zero on, `envp` as its environment,
// the null device as standard input, output and error (opened in the child), no other descriptor,
// every signal at its default action, an empty signal mask, the caller's working directory and
// process group, and SIGKILL should the caller's thread end first.
//
// Returns without waiting for the child to reach execve, so that the loop goes on meanwhile: the
// child shares the caller's memory and descriptor table until then, and touches nothing of the
// caller's but the slot. For a caller with no signal handlers of its own. Returns the pid or
// minus the errno of clone; a failure in the child shows when it is reaped, as exit status 127
// with `failure` set.
pid_t startChild(ChildSlot& slot, char* const* envp);

// Remembers the open-files limit that the service was started with, before it raises its own:
// every child started later gets it back. Call once, first thing.
void keepStartingDescriptorLimit();

}  // namespace runner
