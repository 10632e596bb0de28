#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

// What the service and its pfctl starter say to each other. Both ends are built from the same
// code, for the same machine, so numbers travel in the machine's own layout.
namespace pftables {

// Argument zero of the starter process, by which it knows that it was started by the service
// and by which an operator (or a test) finds it.
extern const char starterName[];

// The one byte a new starter sends on its socket once it is ready for requests.
inline constexpr char starterReady = 'R';

// A request is one message on a caller's connection, answered on it. A caller's first request
// comes on the starter's socket with the caller's new connection attached (or, for the first
// caller, on the starter's socket alone, which is then its connection).
// Far above any sane pfctl command; a larger one is refused before it is sent.
inline constexpr std::size_t maxRequestSize = 64 * 1024;

// The time limit, then the path and every argument from argument zero on, each ended by a NUL.
std::string encodeRequest(std::chrono::milliseconds limit, const std::string& path, const std::string& name,
                          const std::vector<std::string>& args);

// Takes a request apart in place: `strings` gets the path, then argument zero and the others,
// then a null pointer (ready for execve), all pointing into `data`. False when it is malformed.
bool parseRequest(char* data, std::size_t size, std::int64_t& limitMs, std::vector<char*>& strings);

// The one answer to a request, on the caller's connection.
struct Outcome {
    enum Kind : std::int32_t {
        exited = 1,  // value: the exit status
        signaled,    // value: the signal
        notStarted,  // value: the errno of the step that failed
        timedOut,    // killed at the limit
        refused,     // a malformed request
    };
    std::int32_t kind = refused;
    std::int32_t value = 0;
};

// Nothing for an exit with status 0; otherwise why the command failed.
base::MaybeError describeOutcome(const Outcome& outcome, std::int64_t limitMs);

}  // namespace pftables
