/*
 * Starts workers under a shared wait count and queues those whose start failed. New failures join
 * at the back and retries take from the front, so order is kept; all entries share one pause and
 * one due time. No lock guards this state, so calls must not overlap.
 */
#include "monitor/pending_workers.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "monitor/thread.h"

namespace monitor {

base::MaybeError PendingWorkers::startCounted(const std::function<void()>& work) {
    // Counted before the thread exists, so the counter cannot reach zero under a running worker.
    waitGroup_.add();
    base::MaybeError err = startWorker(work);
    if (err) {
        waitGroup_.done();
    }
    return err;
}

void PendingWorkers::start(std::string what, std::function<void()> work, Clock::time_point now) {
    base::MaybeError err = startCounted(work);
    if (!err) {
        return;
    }
    base::logLine("Unable to start", what + ":", err->message + "; retrying");
    // A failure while others are queued leaves the running pause alone, so it cannot postpone
    // their round.
    if (pending_.empty()) {
        pause_ = firstPause;
        due_ = now + pause_;
    }
    pending_.push_back({std::move(what), std::move(work)});
}

void PendingWorkers::retry(Clock::time_point now) {
    if (pending_.empty() || now < due_) {
        return;
    }
    while (!pending_.empty()) {
        Pending& next = pending_.front();
        ++next.attempts;
        if (startCounted(next.work)) {
            break;  // still short: the rest wait for the next round
        }
        base::logLine("Started", next.what, "at attempt", next.attempts);
        pending_.pop_front();
    }
    // Rounds that keep failing wait 100 ms, 200 ms and so on to 6.4 s, then 10 s.
    pause_ = std::min<Clock::duration>(pause_ * 2, longestPause);
    due_ = now + pause_;
}

std::optional<PendingWorkers::Clock::time_point> PendingWorkers::due() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return due_;
}

}  // namespace monitor
