#include <sys/epoll.h>

#include "loop/awaitables.h"

namespace loop {

Watched::Watched(int fd) : fd_(fd) {
    // Armed only while someone waits: one-shot, so an error or hang-up that nobody waits for
    // cannot wake the loop again and again.
    failure_ = EventLoop::instance().add(fd_, EPOLLONESHOT, this);
}

Watched::~Watched() {
    EventLoop::instance().cancel(*this);
    if (!failure_) {
        EventLoop::instance().remove(fd_);
    }
}

bool Watched::Awaiter::await_ready() {
    if (watched_.failure_) {
        watched_.outcome_ = Wait::failed;
        return true;
    }
    if (Clock::now() >= deadline_) {
        watched_.outcome_ = Wait::timedOut;
        return true;
    }
    return false;
}

void Watched::Awaiter::await_suspend(std::coroutine_handle<> waiting) {
    Watched& w = watched_;
    w.waiting_ = waiting;
    if (auto err = EventLoop::instance().modify(w.fd_, events_ | EPOLLONESHOT, &w)) {
        w.outcome_ = Wait::failed;
        EventLoop::instance().post(waiting);
        return;
    }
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
