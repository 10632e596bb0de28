#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "loop/task.h"

namespace monitor {

/// The stop signal: given once by main, tested by every worker without waiting. Sleeps and puts
/// that wait on it end when it is given.
class StopChannel {
public:
    void give() { shot_.give(); }
    bool given() const { return shot_.given(); }
    loop::OneShot& shot() { return shot_; }

private:
    loop::OneShot shot_;
};

/// The worker counter, in the manner of an async scope: `waitGroup.spawn(worker)` starts a
/// worker on the loop and counts it from then until it has ended and its frame is gone, after
/// its last line; `co_await waitGroup.join()` goes on once no worker is counted.
class WaitGroup {
public:
    WaitGroup() = default;
    WaitGroup(const WaitGroup&) = delete;
    WaitGroup& operator=(const WaitGroup&) = delete;

    void spawn(loop::Task<void> worker) {
        ++count_;
        loop::EventLoop::instance().spawn(counted(std::move(worker)));
    }

    /// At once when no worker is counted; else once the last one has ended. One joiner at a time.
    loop::Task<void> join() { co_await Joined{*this}; }

    bool idle() const { return count_ == 0; }

private:
    struct Joined {
        WaitGroup& group;
        bool await_ready() const { return group.count_ == 0; }
        void await_suspend(std::coroutine_handle<> joiner) { group.joiner_ = joiner; }
        void await_resume() const {}
    };

    loop::Worker counted(loop::Task<void> worker) {
        co_await worker;
        if (--count_ == 0 && joiner_) {
            loop::EventLoop::instance().post(std::exchange(joiner_, {}));
        }
    }

    std::int64_t count_ = 0;
    std::coroutine_handle<> joiner_;  // the join waiting for the count to reach zero
};

/// Told when a mailbox that it follows goes from empty to full.
class MailboxFollower {
public:
    virtual void filled(std::size_t position) = 0;

protected:
    ~MailboxFollower() = default;
};

/// A status mailbox with room for exactly one status: one writer (a checker), one reader (its
/// supervisor), both on the loop.
class Mailbox final : private loop::OneShotWaiter {
public:
    Mailbox() = default;
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    /// co_await mailbox.put(status, stop): fills the slot, waiting while it is full. Gives up,
    /// dropping the status, once the stop signal is given, so no checker is held by a supervisor
    /// that has stopped sweeping. Gives true when the status was delivered.
    class Put {
    public:
        Put(Mailbox& box, std::int64_t status, StopChannel& stop) : box_(box), status_(status), stop_(stop) {}
        bool await_ready() {
            if (!box_.slot_) {
                box_.fill(status_);
                delivered_ = true;
                return true;
            }
            return stop_.given();
        }
        void await_suspend(std::coroutine_handle<> waiting) {
            box_.putter_ = waiting;
            box_.waitingStatus_ = status_;
            box_.stop_ = &stop_.shot();
            box_.delivered_ = &delivered_;
            stop_.shot().enlist(box_);
        }
        bool await_resume() const { return delivered_; }

    private:
        Mailbox& box_;
        std::int64_t status_;
        StopChannel& stop_;
        bool delivered_ = false;
    };

    Put put(std::int64_t status, StopChannel& stop) { return Put(*this, status, stop); }

    bool full() const { return slot_.has_value(); }

    /// `follower` (or nobody, for nullptr) is told each time the slot is filled, with `position`.
    void followedBy(MailboxFollower* follower, std::size_t position) {
        follower_ = follower;
        position_ = position;
    }

    /// Takes the waiting status, if any, without waiting; a put that waited then fills the slot.
    std::optional<std::int64_t> tryTake() {
        std::optional<std::int64_t> out = std::exchange(slot_, std::nullopt);
        if (out && putter_) {
            stop_->delist(*this);
            fill(waitingStatus_);
            *delivered_ = true;
            loop::EventLoop::instance().post(std::exchange(putter_, {}));
        }
        return out;
    }

private:
    void given() override { loop::EventLoop::instance().post(std::exchange(putter_, {})); }

    void fill(std::int64_t status) {
        slot_ = status;
        if (follower_ != nullptr) {
            follower_->filled(position_);
        }
    }

    std::optional<std::int64_t> slot_;
    MailboxFollower* follower_ = nullptr;
    std::size_t position_ = 0;
    std::coroutine_handle<> putter_;  // the checker, while its put waits
    std::int64_t waitingStatus_ = 0;
    loop::OneShot* stop_ = nullptr;
    bool* delivered_ = nullptr;
};

}  // namespace monitor
