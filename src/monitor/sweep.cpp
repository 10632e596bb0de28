/*
 * Computes where a round-robin sweep over mailboxes stands, and when it will next find a status,
 * without waking for empty looks. advanceSweep brings the position up to now, and nextFindingLook
 * searches ahead from a position without moving it. Both divide by the pause or a multiple of it,
 * so it must be positive.
 */
#include "monitor/sweep.h"

#include <algorithm>

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

bool findsStatus(const FillTimes& filled, std::size_t entry, Clock::time_point look) {
    return filled[entry].has_value() && *filled[entry] <= look;
}

}  // namespace

SweepPosition advanceSweep(SweepPosition position, Clock::time_point now, const FillTimes& filled, Clock::duration pause) {
    const std::size_t count = filled.size();
    if (count == 0 || position.at > now) {
        return position;
    }
    if (std::none_of(filled.begin(), filled.end(), [](const auto& since) { return since.has_value(); })) {
        // Nothing anywhere: every due look is empty, so jump over them all at once.
        const auto looks = (now - position.at) / pause + 1;
        // With two entries, a pause of 100 ms and now 250 ms after the due look, three looks pass:
        // entry 0 becomes 1, due at 300 ms.
        position.entry = (position.entry + static_cast<std::size_t>(looks % static_cast<Clock::rep>(count))) % count;
        position.at += looks * pause;
        return position;
    }
    while (position.at <= now && !findsStatus(filled, position.entry, position.at)) {
        position.entry = (position.entry + 1) % count;
        position.at += pause;
    }
    return position;
}

std::optional<Clock::time_point> nextFindingLook(SweepPosition position, const FillTimes& filled, Clock::duration pause) {
    const std::size_t count = filled.size();
    std::optional<Clock::time_point> first;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t entry = (position.entry + step) % count;
        if (!filled[entry]) {
            continue;
        }
        auto look = position.at + static_cast<Clock::rep>(step) * pause;
        if (look < *filled[entry]) {
            // Put after this lap's look: found on the first later lap that comes after the put.
            const auto lap = static_cast<Clock::rep>(count) * pause;
            // Rounds up to whole laps. In millisecond ticks, a lap of 300, a look at 100 and a put
            // at 450 give 649 / 300 = 2 laps, so 700.
            look += ((*filled[entry] - look + lap - Clock::duration(1)) / lap) * lap;
        }
        if (!first || look < *first) {
            first = look;
        }
    }
    return first;
}

}  // namespace monitor
