#pragma once

#include <chrono>
#include <cstddef>

#include "loop/clock.h"

namespace monitor {

/// How often a checker polls between probes.
inline constexpr std::chrono::milliseconds pollPause{300};
/// How long a supervisor pauses after an empty mailbox.
inline constexpr std::chrono::milliseconds emptyMailboxPause{100};

/// A probe is due once strictly more than `interval` has passed since the last one began,
/// compared at the clock's resolution; a negative interval makes every poll due.
bool probeDue(loop::Clock::duration elapsed, std::chrono::seconds interval);

/// The polls after a probe come every pollPause from `firstPoll` on; a poll at which no probe
/// can be due does nothing, so the checker sleeps straight through to the first poll at which
/// one is: probes start exactly when polling would start them, at a fraction of the wake-ups.
loop::Clock::time_point nextDuePoll(loop::Clock::time_point firstPoll, loop::Clock::time_point lastCheck,
                                    std::chrono::seconds interval);

/// A sweep that found the mailbox at step `from` empty at `pauseStart` looks at the next entry
/// after every emptyMailboxPause; step k is entry k % `entries`. The looks after `from` until the
/// first look at `entry` made at or after `filled`, when that entry's mailbox was filled.
std::size_t looksUntilFound(std::size_t from, std::size_t entry, std::size_t entries,
                            loop::Clock::time_point pauseStart, loop::Clock::time_point filled);

/// The looks made after `from` by `now`, all of which found nothing: the pause in progress then
/// is the one at step from + looksMadeBy(...).
std::size_t looksMadeBy(loop::Clock::time_point pauseStart, loop::Clock::time_point now);

/// What a supervisor's sweep does at one mailbox.
enum class SweepStep {
    takeStatus,  // take the status, log it, update the tables
    logStop,     // log the stop line of this look ("checkGroup KEY stopChannel false")
    pause,       // nothing there: pause, cut short by the stop signal
};

/// A status and the stop signal both ready: either, with equal chance (`coin`).
SweepStep sweepStep(bool statusReady, bool stopReady, bool coin);

}  // namespace monitor
