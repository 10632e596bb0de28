/*
 * Drives the workers in turns: run the hooks, wait in epoll, hand events to their handlers, fire
 * the due timers, then resume queued coroutines. A coroutine posted by a handler or a timer
 * therefore goes on in the same turn. Timers form a binary min-heap in `heap_`, and each holds its
 * own index there, so moving or cancelling one needs no search.
 */
#include "loop/event_loop.h"

#include <sys/epoll.h>

#include <cerrno>

#include "base/deadline.h"
#include "base/errno_text.h"
#include "base/log.h"

namespace loop {

namespace {

constexpr int eventsPerWait = 256;

}  // namespace

EventLoop& EventLoop::instance() {
    static EventLoop* made = new EventLoop;  // never destroyed: workers may outlive main's frame
    return *made;
}

EventLoop::EventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid()) {
        base::logFatal("Unable to create the event loop: ", base::systemError("epoll_create1", errno));
    }
}

base::MaybeError EventLoop::control(int operation, int fd, std::uint32_t events, IoHandler* handler) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = handler;
    if (::epoll_ctl(epoll_.get(), operation, fd, &event) != 0) {
        return base::systemError("epoll_ctl", errno);
    }
    return std::nullopt;
}

base::MaybeError EventLoop::add(int fd, std::uint32_t events, IoHandler* handler) {
    return control(EPOLL_CTL_ADD, fd, events, handler);
}

base::MaybeError EventLoop::modify(int fd, std::uint32_t events, IoHandler* handler) {
    return control(EPOLL_CTL_MOD, fd, events, handler);
}

void EventLoop::remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::post(std::coroutine_handle<> handle) { ready_.push_back(handle); }

void EventLoop::place(std::size_t index, Timer* timer) {
    heap_[index] = timer;
    timer->index_ = index;
}

void EventLoop::siftUp(std::size_t index) {
    Timer* timer = heap_[index];
    while (index > 0) {
        std::size_t parent = (index - 1) / 2;
        if (heap_[parent]->due_ <= timer->due_) {
            break;
        }
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, timer);
}

void EventLoop::siftDown(std::size_t index) {
    Timer* timer = heap_[index];
    const std::size_t size = heap_.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= size) {
            break;
        }
        if (child + 1 < size && heap_[child + 1]->due_ < heap_[child]->due_) {
            ++child;
        }
        if (timer->due_ <= heap_[child]->due_) {
            break;
        }
        place(index, heap_[child]);
        index = child;
    }
    place(index, timer);
}

// Fills the gap with the last entry, which may belong lower or higher and so is sifted both ways.
// The removed timer keeps its old `index_`; callers must reset it or place the timer anew.
void EventLoop::removeAt(std::size_t index) {
    Timer* last = heap_.back();
    heap_.pop_back();
    if (index < heap_.size()) {
        place(index, last);
        siftDown(index);
        // With due times 1, 10, 2, 11, 12, 3, removing index 3 puts the 3 below the 10, so it has
        // to rise to index 1.
        siftUp(last->index_);
    }
}

void EventLoop::schedule(Timer& timer, Clock::time_point due) {
    if (timer.scheduled()) {
        removeAt(timer.index_);
    }
    // Changed only while the timer is off the heap, whose order depends on it.
    timer.due_ = due;
    heap_.push_back(&timer);
    siftUp(heap_.size() - 1);
}

void EventLoop::cancel(Timer& timer) {
    if (timer.scheduled()) {
        removeAt(timer.index_);
        timer.index_ = Timer::notScheduled;
    }
}

void EventLoop::fireTimers(Clock::time_point now) {
    while (!heap_.empty() && heap_.front()->due_ <= now) {
        Timer* timer = heap_.front();
        // Off the heap and marked so before expired() runs, which may then schedule the same timer
        // again.
        removeAt(0);
        timer->index_ = Timer::notScheduled;
        timer->expired();
    }
}

int EventLoop::waitMilliseconds(Clock::time_point now) const {
    if (!ready_.empty()) {
        return 0;
    }
    if (heap_.empty()) {
        return -1;
    }
    if (ManualClock::current() != nullptr) {
        return 0;  // a test's clock: its timers come due as the test moves it, not as time passes
    }
    return base::millisecondsUntil(heap_.front()->due_, now);
}

void EventLoop::turn(bool mayWait) {
    // Run before the timeout is worked out, so a coroutine posted by a hook makes it 0.
    for (auto& hook : turnHooks_) {
        hook();
    }
    epoll_event events[eventsPerWait];
    const int timeout = mayWait ? waitMilliseconds(now()) : 0;
    // On failure, such as EINTR, the count is -1: no handler runs, but timers and coroutines still
    // get their turn.
    const int count = ::epoll_wait(epoll_.get(), events, eventsPerWait, timeout);
    for (int i = 0; i < count; ++i) {
        static_cast<IoHandler*>(events[i].data.ptr)->onEvents(events[i].events);
    }
    fireTimers(now());
    // Only what was ready when the turn began: a coroutine that posts itself again waits for
    // the next turn, after the descriptors.
    for (std::size_t n = ready_.size(); n > 0 && !ready_.empty(); --n) {
        std::coroutine_handle<> next = ready_.front();
        // Popped first, because the resumed coroutine may itself post to this queue.
        ready_.pop_front();
        next.resume();
    }
}

// `finished` is not asked in mid-turn: the coroutines due in that turn still run after it has
// become true.
void EventLoop::runUntil(const std::function<bool()>& finished) {
    while (!finished()) {
        turn(true);
    }
}

}  // namespace loop
