#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace loop {

// Told what epoll saw on a descriptor that it watches for.
class IoHandler {
public:
    virtual void onEvents(std::uint32_t events) = 0;

protected:
    ~IoHandler() = default;
};

// Told when the time it was scheduled for has come. A timer is in at most one place of the
// loop's heap; scheduling it again moves it.
class Timer {
public:
    virtual void expired() = 0;
    bool scheduled() const { return index_ != notScheduled; }
    Clock::time_point due() const { return due_; }

protected:
    ~Timer() = default;

private:
    friend class EventLoop;
    static constexpr std::size_t notScheduled = ~std::size_t{0};
    Clock::time_point due_{};
    std::size_t index_ = notScheduled;
};

// The one loop that runs every worker: an epoll set for descriptors, one heap for every timer,
// and a queue of coroutines ready to go on. Single-threaded: everything here is called from the
// loop's own thread.
class EventLoop {
public:
    // The process's loop, made at the first call. A loop that cannot be made (no descriptor for
    // epoll) ends the process with a fatal line: nothing could run without it.
    static EventLoop& instance();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Descriptors: added with `events` (EPOLLONESHOT is the caller's to ask for), changed, taken
    // out. A descriptor must be taken out before it is closed, or its handler dangles.
    base::MaybeError add(int fd, std::uint32_t events, IoHandler* handler);
    base::MaybeError modify(int fd, std::uint32_t events, IoHandler* handler);
    void remove(int fd);

    void schedule(Timer& timer, Clock::time_point due);
    void cancel(Timer& timer);

    // Runs `handle` at the next turn, after the events of this one.
    void post(std::coroutine_handle<> handle);

    // Starts a worker: it runs from the next turn on.
    void spawn(Worker worker) { post(worker.handle()); }

    // Called at the start of every turn, before the loop waits (the HTTP client hands its
    // waiting requests over there).
    void onTurn(std::function<void()> hook) { turnHooks_.push_back(std::move(hook)); }

    // Turns until `finished` says so; it is asked before every wait.
    void runUntil(const std::function<bool()>& finished);

    // Runs a task to its end on the loop and gives its value: for tools and tests, which have
    // no loop of their own.
    template <class T>
    T run(Task<T> task) {
        bool done = false;
        if constexpr (std::is_void_v<T>) {
            spawn(keep(std::move(task), done));
            runUntil([&] { return done; });
        } else {
            std::optional<T> value;
            spawn(keep(std::move(task), value, done));
            runUntil([&] { return done; });
            return std::move(*value);
        }
    }

private:
    EventLoop();

    template <class T>
    static Worker keep(Task<T> task, std::optional<T>& value, bool& done) {
        value.emplace(co_await task);
        done = true;
    }
    static Worker keep(Task<void> task, bool& done) {
        co_await task;
        done = true;
    }

    base::MaybeError control(int operation, int fd, std::uint32_t events, IoHandler* handler);
    void turn(bool mayWait);
    void fireTimers(Clock::time_point now);
    int waitMilliseconds(Clock::time_point now) const;
    void siftUp(std::size_t index);
    void siftDown(std::size_t index);
    void place(std::size_t index, Timer* timer);
    void removeAt(std::size_t index);

    base::UniqueFd epoll_;
    std::vector<Timer*> heap_;  // earliest due first
    std::deque<std::coroutine_handle<>> ready_;
    std::vector<std::function<void()>> turnHooks_;
};

}  // namespace loop
