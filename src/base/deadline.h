#pragma once

#include <chrono>

namespace base {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // read from loop::now()

// The longest wait or time limit the service computes with: a century is beyond any probe or
// interval, and keeps every sum far from the clock's range, whatever a file says.
inline constexpr std::chrono::seconds longestWait{std::chrono::hours(24) * 365 * 100};

// `seconds` held to at most longestWait.
std::chrono::seconds boundedSeconds(std::chrono::seconds seconds);

// Milliseconds from `now` until `deadline`, rounded up so that a wake-up is never early, and
// held at most INT_MAX; 0 once the deadline has passed.
int millisecondsUntil(Deadline deadline, Clock::time_point now);

}  // namespace base
