#pragma once

#include <coroutine>
#include <cstddef>
#include <vector>

#include "loop/awaitables.h"
#include "monitor/sync.h"

namespace monitor {

/// A supervisor's pauses at empty mailboxes, taken together. From the step at which the sweep
/// found a mailbox empty, it looks at the next entry after every emptyMailboxPause; those looks
/// are not made one by one but worked out: the sweep wakes only at the first look that finds a
/// status (learnt from the mailboxes as they fill), or when the stop signal is given. A status
/// is taken at the moment a sweep of 100 ms pauses would take it, without a wake-up for each
/// empty mailbox.
class QuietSweep final : private MailboxFollower, private loop::Timer, private loop::OneShotWaiter {
public:
    explicit QuietSweep(StopChannel& stop) : stop_(stop) {}
    ~QuietSweep();
    QuietSweep(const QuietSweep&) = delete;
    QuietSweep& operator=(const QuietSweep&) = delete;

    class Pause {
    public:
        Pause(QuietSweep& sweep, std::size_t step) : sweep_(sweep), step_(step) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiting);
        std::size_t await_resume() const { return sweep_.next_; }

    private:
        QuietSweep& sweep_;
        std::size_t step_;
    };

    /// The mailbox of the next entry, in the order of the sweep; it must outlive this object or
    /// stay followed by nobody else.
    void follow(Mailbox& box);

    /// co_await sweep.pauseAt(step), at the step whose mailbox is empty: gives the step at which
    /// the sweep goes on, the one whose mailbox a look finds full, or the one after the pause
    /// that the stop signal cut.
    Pause pauseAt(std::size_t step) { return Pause(*this, step); }

private:
    void filled(std::size_t position) override;
    void expired() override;
    void given() override;
    void foundAt(std::size_t looks);
    void goOn(std::size_t next);

    std::vector<Mailbox*> boxes_;
    StopChannel& stop_;
    std::size_t from_ = 0;                // the step of the empty mailbox the pause began at
    loop::Clock::time_point pauseStart_;  // when it was found empty
    std::size_t found_ = 0;               // looks until the first full mailbox, while scheduled
    std::size_t next_ = 0;
    std::coroutine_handle<> waiting_;  // the supervisor, while it pauses
};

}  // namespace monitor
