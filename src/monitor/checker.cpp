#include "monitor/checker.h"

#include <chrono>
#include <optional>

#include "base/log.h"
#include "probes/registry.h"

namespace monitor {

namespace {

constexpr auto pollPause = std::chrono::milliseconds(300);

// Strictly more than `interval`, compared at the clock's resolution; a negative interval makes
// every poll due.
bool probeDue(std::chrono::steady_clock::duration elapsed, std::chrono::seconds interval) {
    return interval < std::chrono::seconds::zero() || elapsed > interval;
}

// The polls after a probe come every 300 ms from `firstPoll` on; polls at which no probe can be
// due do nothing, so the checker sleeps straight through to the first poll at which one is.
// Probes therefore start exactly when 300 ms polling would start them, at a fraction of the
// wake-ups. The stop signal still ends the sleep at once.
std::chrono::steady_clock::time_point nextDuePoll(std::chrono::steady_clock::time_point firstPoll,
                                                  std::chrono::steady_clock::time_point lastCheck,
                                                  std::chrono::seconds interval) {
    if (probeDue(firstPoll - lastCheck, interval)) {
        return firstPoll;
    }
    // Validation holds the interval to a century, far from the clock's range.
    auto due = lastCheck + interval;
    auto skipped = (due - firstPoll) / pollPause + 1;
    return firstPoll + skipped * pollPause;
}

}  // namespace

void checkHost(const std::shared_ptr<Mailbox>& status, const std::string& group, const base::IpAddress& host,
               const probes::Settings& probe, std::chrono::seconds interval, WaitGroup& waitGroup,
               const StopChannel& stopChannel) {
    {
        std::optional<std::chrono::steady_clock::time_point> lastCheck;
        const StopSleeper sleeper(stopChannel);
        while (!stopChannel.given()) {
            auto now = std::chrono::steady_clock::now();
            if (!lastCheck || probeDue(now - *lastCheck, interval)) {
                lastCheck = now;
                if (base::MaybeError err = probes::runProbe(host, probe)) {
                    status->put(1, stopChannel);
                    base::logLine("checkHost", host.text, "group", group, "error", *err);
                } else {
                    status->put(0, stopChannel);
                }
            }
            sleeper.sleepUntil(nextDuePoll(std::chrono::steady_clock::now() + pollPause, *lastCheck, interval));
        }
    }  // the sleeper leaves the stop signal's list before the worker is uncounted
    base::logLine("checkHost", host.text, "group", group, "stopChannel");
    waitGroup.done();
}

}  // namespace monitor
