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
