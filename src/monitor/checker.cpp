#include "monitor/checker.h"

#include <chrono>
#include <limits>
#include <optional>

#include "log.h"
#include "monitor/probes.h"

namespace {

constexpr auto pollPause = std::chrono::milliseconds(300);

// Strictly more than `interval` seconds, compared at nanosecond resolution.
bool probeDue(std::chrono::steady_clock::duration elapsed, std::int64_t interval) {
    constexpr std::int64_t nsPerSecond = 1000000000;
    if (interval < 0) {
        return true;
    }
    if (interval > std::numeric_limits<std::int64_t>::max() / nsPerSecond) {
        return false;  // further away than any monotonic clock will run
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() > interval * nsPerSecond;
}

// The polls after a probe come every 300 ms from `firstPoll` on; polls at which no probe can be
// due do nothing, so the checker sleeps straight through to the first poll at which one is.
// Probes therefore start exactly when 300 ms polling would start them, at a fraction of the
// wake-ups. The stop signal still ends the sleep at once.
std::chrono::steady_clock::time_point nextDuePoll(std::chrono::steady_clock::time_point firstPoll,
                                                  std::chrono::steady_clock::time_point lastCheck,
                                                  std::int64_t interval) {
    if (interval < 0 || probeDue(firstPoll - lastCheck, interval)) {
        return firstPoll;
    }
    constexpr std::int64_t maxSleepSeconds = std::int64_t{100} * 365 * 24 * 3600;
    if (interval > maxSleepSeconds) {
        return firstPoll + std::chrono::seconds(maxSleepSeconds);  // never due in practice
    }
    auto due = lastCheck + std::chrono::seconds(interval);
    auto skipped = (due - firstPoll) / pollPause + 1;
    return firstPoll + skipped * pollPause;
}

MaybeError runProbe(const std::string& host, const config::Check& check) {
    if (check.Type == "tcp") {
        return CheckTCP(host, check);
    }
    if (check.Type == "http") {
        return CheckHTTP(host, check);
    }
    return CheckSMTP(host, check);  // validation lets only "smtp" through besides these
}

}  // namespace

void checkHost(std::shared_ptr<Mailbox> status, std::string group, std::string host, config::Check check,
               WaitGroup& waitGroup, const StopChannel& stopChannel) {
    {
        std::optional<std::chrono::steady_clock::time_point> lastCheck;
        const StopSleeper sleeper(stopChannel);
        while (!stopChannel.given()) {
            auto now = std::chrono::steady_clock::now();
            if (!lastCheck || probeDue(now - *lastCheck, check.Interval)) {
                lastCheck = now;
                if (MaybeError err = runProbe(host, check)) {
                    status->put(1, stopChannel);
                    logLine("checkHost", host, "group", group, "error", *err);
                } else {
                    status->put(0, stopChannel);
                }
            }
            sleeper.sleepUntil(nextDuePoll(std::chrono::steady_clock::now() + pollPause, *lastCheck, check.Interval));
        }
    }  // the sleeper leaves the stop signal's list before the worker is uncounted
    logLine("checkHost", host, "group", group, "stopChannel");
    waitGroup.done();
}
