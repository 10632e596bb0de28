/*
 * Reads the steady clock, or the ManualClock registered in `manual` while one lives, and counts
 * deadlines from that reading.
 */
#include "loop/clock.h"

#include "base/deadline.h"

namespace loop {

namespace {

const ManualClock* manual = nullptr;

}  // namespace

Clock::time_point now() { return manual != nullptr ? manual->time() : Clock::now(); }

Clock::time_point deadlineAfter(std::chrono::seconds seconds) {
    const Clock::time_point start = now();
    if (seconds <= std::chrono::seconds::zero()) {
        // Enough to count as passed, since the awaiters test `now() >= deadline`.
        return start;
    }
    return start + base::boundedSeconds(seconds);
}

ManualClock::ManualClock(Clock::time_point start) : time_(start) { manual = this; }

ManualClock::~ManualClock() { manual = nullptr; }

const ManualClock* ManualClock::current() { return manual; }

}  // namespace loop
