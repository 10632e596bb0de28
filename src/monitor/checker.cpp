#include "monitor/checker.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "probes/registry.h"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto pollPause = std::chrono::milliseconds(300);

// Strictly more than `interval`, compared at the clock's resolution; a negative interval makes
// every poll due.
bool probeDue(Clock::duration elapsed, std::chrono::seconds interval) {
    return interval < std::chrono::seconds::zero() || elapsed > interval;
}

// The polls after a probe come every 300 ms from `firstPoll` on; a poll at which no probe can be
// due does nothing, so the checker sleeps straight through to the first poll at which one is:
// probes start exactly when polling would start them, at a fraction of the wake-ups.
Clock::time_point nextDuePoll(Clock::time_point firstPoll, Clock::time_point lastCheck, std::chrono::seconds interval) {
    if (probeDue(firstPoll - lastCheck, interval)) {
        return firstPoll;
    }
    // Validation holds the interval to a century, far from the clock's range.
    auto due = lastCheck + interval;
    auto skipped = (due - firstPoll) / pollPause + 1;
    return firstPoll + skipped * pollPause;
}

}  // namespace

loop::Worker checkHost(std::shared_ptr<Mailbox> status, std::string group, base::IpAddress host, probes::Settings probe,
                       std::chrono::seconds interval, WaitGroup& waitGroup, StopChannel& stopChannel) {
    std::optional<Clock::time_point> lastCheck;
    while (!stopChannel.given()) {
        auto now = Clock::now();
        if (!lastCheck || probeDue(now - *lastCheck, interval)) {
            lastCheck = now;
            const base::MaybeError err = co_await probes::runProbe(host, probe);
            if (err) {
                co_await status->put(1, stopChannel);
                base::logLine("checkHost", host.text, "group", group, "error", *err);
            } else {
                co_await status->put(0, stopChannel);
            }
        }
        co_await loop::sleepUntil(nextDuePoll(Clock::now() + pollPause, *lastCheck, interval), &stopChannel.shot());
    }
    base::logLine("checkHost", host.text, "group", group, "stopChannel");
    waitGroup.done();
}

}  // namespace monitor
