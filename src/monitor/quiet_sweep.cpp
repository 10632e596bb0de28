#include "monitor/quiet_sweep.h"

#include <algorithm>

#include "monitor/cadence.h"

namespace monitor {

void QuietSweep::follow(Mailbox& box) {
    box.followedBy(this, boxes_.size());
    boxes_.push_back(&box);
}

QuietSweep::~QuietSweep() {
    // A checker may put into its mailbox after its supervisor has ended.
    for (Mailbox* box : boxes_) {
        box->followedBy(nullptr, 0);
    }
    loop::EventLoop::instance().cancel(*this);
    stop_.shot().delist(*this);
}

bool QuietSweep::Pause::await_ready() {
    QuietSweep& s = sweep_;
    if (s.stop_.given()) {
        s.next_ = step_ + 1;
        return true;
    }
    s.from_ = step_;
    s.pauseStart_ = loop::now();
    // Statuses already waiting are found at the first look at their entries.
    for (std::size_t position = 0; position < s.boxes_.size(); ++position) {
        if (s.boxes_[position]->full()) {
            s.foundAt(looksUntilFound(s.from_, position, s.boxes_.size(), s.pauseStart_, s.pauseStart_));
        }
    }
    return false;
}

void QuietSweep::Pause::await_suspend(std::coroutine_handle<> waiting) {
    QuietSweep& s = sweep_;
    s.waiting_ = waiting;
    s.stop_.shot().enlist(s);
}

void QuietSweep::foundAt(std::size_t looks) {
    if (!scheduled() || looks < found_) {
        found_ = looks;
        loop::EventLoop::instance().schedule(*this, pauseStart_ + looks * emptyMailboxPause);
    }
}

void QuietSweep::filled(std::size_t position) {
    if (waiting_) {
        foundAt(looksUntilFound(from_, position, boxes_.size(), pauseStart_, loop::now()));
    }
}

void QuietSweep::expired() {
    stop_.shot().delist(*this);
    goOn(from_ + found_);
}

void QuietSweep::given() {
    // A look that found a status before this moment, whose timer has not fired yet, comes first.
    std::size_t next = from_ + looksMadeBy(pauseStart_, loop::now()) + 1;
    if (scheduled()) {
        next = std::min(next, from_ + found_);
        loop::EventLoop::instance().cancel(*this);
    }
    goOn(next);
}

void QuietSweep::goOn(std::size_t next) {
    next_ = next;
    loop::EventLoop::instance().post(std::exchange(waiting_, {}));
}

}  // namespace monitor
