#pragma once

#include <coroutine>
#include <cstdint>

#include "loop/event_loop.h"

namespace loop {

class OneShot;

// Something waiting on a OneShot; told once, when it is given.
class OneShotWaiter {
public:
    virtual void given() = 0;

protected:
    ~OneShotWaiter() = default;

private:
    friend class OneShot;
    OneShotWaiter* previous_ = nullptr;
    OneShotWaiter* next_ = nullptr;
    bool enlisted_ = false;
};

// A one-shot broadcast: given once and then stays given; its waiters are told when it is.
// Waiters are kept in a list through themselves, so waiting costs no allocation.
class OneShot {
public:
    bool given() const { return given_; }

    void give() {
        if (given_) {
            return;
        }
        given_ = true;
        while (OneShotWaiter* waiter = head_) {
            delist(*waiter);
            waiter->given();
        }
    }

    void enlist(OneShotWaiter& waiter) {
        waiter.previous_ = nullptr;
        waiter.next_ = head_;
        if (head_ != nullptr) {
            head_->previous_ = &waiter;
        }
        head_ = &waiter;
        waiter.enlisted_ = true;
    }

    void delist(OneShotWaiter& waiter) {
        if (!waiter.enlisted_) {
            return;
        }
        if (waiter.previous_ != nullptr) {
            waiter.previous_->next_ = waiter.next_;
        } else {
            head_ = waiter.next_;
        }
        if (waiter.next_ != nullptr) {
            waiter.next_->previous_ = waiter.previous_;
        }
        waiter.enlisted_ = false;
    }

private:
    bool given_ = false;
    OneShotWaiter* head_ = nullptr;
};

// co_await sleepUntil(deadline, &cut): goes on at the deadline, or as soon as `cut` is given
// (at once when it already is). Gives true when `cut` ended the sleep.
class SleepUntil final : private Timer, private OneShotWaiter {
public:
    SleepUntil(Clock::time_point deadline, OneShot* cut = nullptr) : deadline_(deadline), cut_(cut) {}
    SleepUntil(const SleepUntil&) = delete;
    SleepUntil& operator=(const SleepUntil&) = delete;

    bool await_ready() const { return (cut_ != nullptr && cut_->given()) || now() >= deadline_; }
    void await_suspend(std::coroutine_handle<> waiting) {
        waiting_ = waiting;
        EventLoop::instance().schedule(*this, deadline_);
        if (cut_ != nullptr) {
            cut_->enlist(*this);
        }
    }
    bool await_resume() const { return cut_ != nullptr && cut_->given(); }

private:
    void expired() override {
        if (cut_ != nullptr) {
            cut_->delist(*this);
        }
        EventLoop::instance().post(waiting_);
    }
    void given() override {
        EventLoop::instance().cancel(*this);
        EventLoop::instance().post(waiting_);
    }

    Clock::time_point deadline_;
    OneShot* cut_;
    std::coroutine_handle<> waiting_;
};

inline SleepUntil sleepUntil(Clock::time_point deadline, OneShot* cut = nullptr) { return {deadline, cut}; }

// One descriptor in the loop's epoll set, from its first wait for as long as this object lives: a
// socket, a signalfd. Its owner waits for readiness one wait at a time. Take it out (destroy it)
// before closing the descriptor.
class Watched final : private IoHandler, private Timer {
public:
    enum class Wait { ready, timedOut, failed };

    explicit Watched(int fd);
    ~Watched();
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // Why the descriptor could not be watched at the last wait that failed.
    const base::MaybeError& failure() const { return failure_; }

    class Awaiter {
    public:
        Awaiter(Watched& watched, std::uint32_t events, Clock::time_point deadline)
            : watched_(watched), events_(events), deadline_(deadline) {}
        bool await_ready();
        void await_suspend(std::coroutine_handle<> waiting);
        Wait await_resume() const { return watched_.outcome_; }

    private:
        Watched& watched_;
        std::uint32_t events_;
        Clock::time_point deadline_;
    };

    // co_await watched.until(EPOLLIN, deadline): ready (also for an error or a hang-up, which
    // the next read or write reports), timedOut, or failed (the descriptor is not watched).
    Awaiter until(std::uint32_t events, Clock::time_point deadline) { return Awaiter(*this, events, deadline); }

    std::uint32_t lastEvents() const { return lastEvents_; }

private:
    void onEvents(std::uint32_t events) override;
    void expired() override;

    int fd_;
    bool added_ = false;  // in the epoll set
    base::MaybeError failure_;
    std::coroutine_handle<> waiting_;
    Wait outcome_ = Wait::ready;
    std::uint32_t lastEvents_ = 0;
};

}  // namespace loop
