#include "monitor/cadence.h"

namespace monitor {

bool probeDue(loop::Clock::duration elapsed, std::chrono::seconds interval) {
    return interval < std::chrono::seconds::zero() || elapsed > interval;
}

loop::Clock::time_point nextDuePoll(loop::Clock::time_point firstPoll, loop::Clock::time_point lastCheck,
                                    std::chrono::seconds interval) {
    if (probeDue(firstPoll - lastCheck, interval)) {
        return firstPoll;
    }
    // Validation holds the interval to a century, far from the clock's range.
    auto due = lastCheck + interval;
    auto skipped = (due - firstPoll) / pollPause + 1;
    return firstPoll + skipped * pollPause;
}

std::size_t looksUntilFound(std::size_t from, std::size_t entry, std::size_t entries,
                            loop::Clock::time_point pauseStart, loop::Clock::time_point filled) {
    std::size_t looks = (entry + entries - from % entries) % entries;
    if (looks == 0) {
        looks = entries;  // the entry the sweep paused at is looked at again a sweep later
    }
    const loop::Clock::time_point firstLook = pauseStart + looks * emptyMailboxPause;
    if (filled > firstLook) {
        const auto sweep = entries * emptyMailboxPause;
        const auto late = filled - firstLook;
        looks += entries * static_cast<std::size_t>((late + sweep - loop::Clock::duration(1)) / sweep);
    }
    return looks;
}

std::size_t looksMadeBy(loop::Clock::time_point pauseStart, loop::Clock::time_point now) {
    return now <= pauseStart ? 0 : static_cast<std::size_t>((now - pauseStart) / emptyMailboxPause);
}

SweepStep sweepStep(bool statusReady, bool stopReady, bool coin) {
    if (statusReady && stopReady) {
        statusReady = coin;
    }
    if (statusReady) {
        return SweepStep::takeStatus;
    }
    return stopReady ? SweepStep::logStop : SweepStep::pause;
}

}  // namespace monitor
