#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "monitor/sync.h"

namespace monitor {

// Starts counted workers and keeps those that got no thread (a task limit, memory), to start
// them later with a growing pause: the shortage may pass, and meanwhile the workers that did
// start go on and nothing waits for the missing ones.
class PendingWorkers {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr auto firstPause = std::chrono::milliseconds(100);
    static constexpr auto longestPause = std::chrono::seconds(10);

    explicit PendingWorkers(WaitGroup& waitGroup) : waitGroup_(waitGroup) {}

    // Counts the worker and starts it. Without a thread it is uncounted again, logged once as
    // `what` with the system's reason, and kept for retry().
    void start(std::string what, std::function<void()> work, Clock::time_point now = Clock::now());

    // Once the pause has passed, starts the kept workers in order until one still gets no
    // thread; each that starts is logged. The pause doubles after every round, up to its bound.
    void retry(Clock::time_point now = Clock::now());

    // When retry() has work to do; nothing while no worker is kept.
    std::optional<Clock::time_point> due() const;

    std::size_t size() const { return pending_.size(); }

private:
    struct Pending {
        std::string what;
        std::function<void()> work;
        std::int64_t attempts = 1;
    };

    // Counts the worker and starts it; uncounts it and returns the reason when that fails.
    base::MaybeError startCounted(const std::function<void()>& work);

    WaitGroup& waitGroup_;
    std::deque<Pending> pending_;
    Clock::duration pause_ = firstPause;
    Clock::time_point due_;
};

}  // namespace monitor
