#include <sys/epoll.h>

#include "loop/awaitables.h"

namespace loop {

Watched::Watched(int fd) : fd_(fd) {}

Watched::~Watched() {
    EventLoop::instance().cancel(*this);
    if (added_) {
        EventLoop::instance().remove(fd_);
    }
}

bool Watched::Awaiter::await_ready() {
    if (now() >= deadline_) {
        watched_.outcome_ = Wait::timedOut;
        return true;
    }
    return false;
}

void Watched::Awaiter::await_suspend(std::coroutine_handle<> waiting) {
    Watched& w = watched_;
    w.waiting_ = waiting;
    // Armed only while someone waits: one-shot, so an error or hang-up that nobody waits for
    // cannot wake the loop again and again. Added at the first wait, changed at the next ones.
    EventLoop& events = EventLoop::instance();
    w.failure_ =
        w.added_ ? events.modify(w.fd_, events_ | EPOLLONESHOT, &w) : events.add(w.fd_, events_ | EPOLLONESHOT, &w);
    if (w.failure_) {
        w.outcome_ = Wait::failed;
        events.post(std::exchange(w.waiting_, {}));
        return;
    }
    w.added_ = true;
    EventLoop::instance().schedule(w, deadline_);
}

void Watched::onEvents(std::uint32_t events) {
    if (!waiting_) {
        return;
    }
    EventLoop::instance().cancel(*this);
    lastEvents_ = events;
    outcome_ = Wait::ready;
    EventLoop::instance().post(std::exchange(waiting_, {}));
}

void Watched::expired() {
    if (!waiting_) {
        return;
    }
    // Disarmed until the next wait.
    EventLoop::instance().modify(fd_, EPOLLONESHOT, this);
    outcome_ = Wait::timedOut;
    EventLoop::instance().post(std::exchange(waiting_, {}));
}

}  // namespace loop
