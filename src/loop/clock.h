#pragma once

#include <chrono>

namespace loop {

using Clock = std::chrono::steady_clock;

/// The loop's one clock: every deadline, timer and cadence of the service is read from it. It is
/// the steady clock, unless a test has set a ManualClock.
Clock::time_point now();

/// Now plus `seconds`, held to at most base::longestWait. Zero or less gives a deadline that has
/// already passed.
Clock::time_point deadlineAfter(std::chrono::seconds seconds);

/// A clock that a test moves by hand: while one lives, now() reads it, and the loop fires the
/// timers that it makes due without waiting for them in real time. One at a time.
class ManualClock {
public:
    explicit ManualClock(Clock::time_point start = Clock::now());
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(Clock::duration step) { time_ += step; }
    Clock::time_point time() const { return time_; }

    /// The clock set now, or nullptr.
    static const ManualClock* current();

private:
    Clock::time_point time_;
};

}  // namespace loop
