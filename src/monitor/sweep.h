#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace monitor {

// A supervisor's sweep looks at its entries in turn; a look that finds nothing is followed by a
// pause before the next look, a look that finds a status by the table updates and then at once
// the next look. Instead of waking for every empty look, the supervisor works out where the
// sweep stands and sleeps until the first look that will find something.
struct SweepPosition {
    std::size_t entry = 0;                      // the entry looked at next
    std::chrono::steady_clock::time_point at;   // when that look is due
};

// For each entry, since when its mailbox holds a status; nothing when it is empty. A look finds
// a status only when the status was put by the time of the look.
using FillTimes = std::vector<std::optional<std::chrono::steady_clock::time_point>>;

// Moves past every look due by `now` that finds its entry empty, one pause per look. The result
// is due (its time is not after `now`) only when its look finds a status.
SweepPosition advanceSweep(SweepPosition position, std::chrono::steady_clock::time_point now, const FillTimes& filled,
                           std::chrono::steady_clock::duration pause);

// When the first look from `position` on that finds a status is due; nothing while every
// entry is empty.
std::optional<std::chrono::steady_clock::time_point> nextFindingLook(SweepPosition position, const FillTimes& filled,
                                                                     std::chrono::steady_clock::duration pause);

}  // namespace monitor
