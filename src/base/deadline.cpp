/*
 * Caps durations and converts deadlines into int millisecond timeouts.
 */
#include "base/deadline.h"

#include <climits>

namespace base {

std::chrono::seconds boundedSeconds(std::chrono::seconds seconds) { return std::min(seconds, longestWait); }

int millisecondsUntil(Deadline deadline, Clock::time_point now) {
    auto left = deadline - now;
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    // With 1.2 ms left this gives 2; truncation would give 1 and wake early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

}  // namespace base
