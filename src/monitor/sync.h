#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <memory>
#include <set>

namespace monitor {

// A word that threads sleep on without a lock: a sleeper names the value it last saw and
// sleeps only while the word still holds it; a change followed by wakeAll() ends the sleep.
// Built on the futex system call, so thousands of sleepers share no mutex and a timed sleep
// costs one system call.
class FutexWord {
public:
    std::uint32_t load() const { return word_.load(std::memory_order_acquire); }

    void store(std::uint32_t value) { word_.store(value, std::memory_order_release); }

    void increment() { word_.fetch_add(1, std::memory_order_acq_rel); }

    void wakeAll() const { wake(INT_MAX); }

    // Sleeps while the word holds `seen`, until the deadline at the latest. May also return
    // early for no reason; callers test their condition again.
    void sleepWhile(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
        auto since = deadline.time_since_epoch();
        if (since.count() < 0) {
            return;
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        timespec at{};
        at.tv_sec = static_cast<time_t>(seconds.count());
        at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        // Without FUTEX_CLOCK_REALTIME the absolute time is read on CLOCK_MONOTONIC, the clock
        // behind steady_clock.
        ::syscall(SYS_futex, address(), FUTEX_WAIT_BITSET_PRIVATE, seen, &at, nullptr, FUTEX_BITSET_MATCH_ANY);
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);

    std::uint32_t* address() const { return reinterpret_cast<std::uint32_t*>(const_cast<std::atomic<std::uint32_t>*>(&word_)); }

    void wake(int count) const {
        ::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }

    std::atomic<std::uint32_t> word_{0};
};

// Something that waits on a condition of its own and must also wake when the stop signal is given.
class StopListener {
public:
    virtual void stopGiven() = 0;

protected:
    ~StopListener() = default;
};

// The stop signal: given once by main, tested by every worker without waiting.
class StopChannel {
public:
    void close() {
        given_.store(true);
        std::lock_guard<std::mutex> lock(mutex_);
        for (StopListener* listener : listeners_) {
            listener->stopGiven();
        }
    }

    bool given() const { return given_.load(); }

    // While enlisted, a listener is told when the stop signal is given. Never called with a lock
    // that stopGiven() takes; a listener enlisted after close() finds given() true.
    void enlist(StopListener* listener) const {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.insert(listener);
    }

    void delist(StopListener* listener) const {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners_.erase(listener);
    }

private:
    std::atomic<bool> given_{false};
    mutable std::mutex mutex_;
    mutable std::set<StopListener*> listeners_;
};

// One worker's sleeps, cut short by the stop signal. Every sleeper waits on a word of its own:
// thousands of checkers waiting on the stop signal's one word would all queue in one bucket of the
// kernel's futex table, and every wake-up that hashes to that bucket would walk past all of them.
class StopSleeper final : private StopListener {
public:
    explicit StopSleeper(const StopChannel& stop) : stop_(stop) { stop_.enlist(this); }
    ~StopSleeper() { stop_.delist(this); }
    StopSleeper(const StopSleeper&) = delete;
    StopSleeper& operator=(const StopSleeper&) = delete;

    // Sleeps until the deadline, or less when the stop signal is given meanwhile.
    // Returns true when the stop signal has been given.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline) const {
        while (!stop_.given()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            word_.sleepWhile(0, deadline);
        }
        return true;
    }

    bool sleepFor(std::chrono::steady_clock::duration duration) const {
        return sleepUntil(std::chrono::steady_clock::now() + duration);
    }

private:
    void stopGiven() override {
        word_.store(1);
        word_.wakeAll();
    }

    const StopChannel& stop_;
    FutexWord word_;
};

// The worker counter: counted before a worker's thread starts, uncounted as its last act.
class WaitGroup {
public:
    void add(int64_t n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        count_ += n;
    }

    void done() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ == 0) {
            cv_.notify_all();
        }
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t count_ = 0;
};

// Rung by every status put into one supervisor's mailboxes, and by the stop signal while the
// supervisor is enlisted: the supervisor sleeps on it between the looks of its sweep.
class Doorbell final : public StopListener {
public:
    // Read before looking at the mailboxes: a ring after that ends the sleep that follows.
    std::uint32_t rings() const { return word_.load(); }

    void ring() {
        word_.increment();
        word_.wakeAll();
    }

    // Sleeps until the deadline while no ring came after `seen` was read; may return early.
    void sleepUntil(std::uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
        word_.sleepWhile(seen, deadline);
    }

    void stopGiven() override { ring(); }

private:
    FutexWord word_;
};

// A status mailbox with room for exactly one status: one writer (a checker), one reader
// (its supervisor).
class Mailbox final : private StopListener {
public:
    explicit Mailbox(std::shared_ptr<Doorbell> doorbell = nullptr) : doorbell_(std::move(doorbell)) {}

    // Waits while the slot is full. Gives up, dropping the status, once the stop signal is
    // given, so no checker is held by a supervisor that has stopped sweeping.
    // Returns true when the status was delivered.
    bool put(int64_t status, const StopChannel& stop) {
        bool delivered = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!slot_.has_value()) {
                fill(status);
                delivered = true;
            }
        }
        if (delivered) {
            ringDoorbell();
            return true;
        }
        // A full mailbox: sleep until the supervisor takes, or the stop signal is given; both
        // wake us, so thousands of checkers held in puts cost nothing while they wait.
        stop.enlist(this);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            while (slot_.has_value() && !stop.given()) {
                cv_.wait_for(lock, std::chrono::seconds(1));  // a bound, not a poll
            }
            if (!slot_.has_value()) {
                fill(status);
                delivered = true;
            }
        }
        stop.delist(this);
        if (delivered) {
            ringDoorbell();
        }
        return delivered;
    }

    std::optional<int64_t> tryTake() {
        std::optional<int64_t> out;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            out.swap(slot_);
        }
        if (out) {
            cv_.notify_one();
        }
        return out;
    }

    bool full() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return slot_.has_value();
    }

    // When the status now waiting was put; nothing when the mailbox is empty.
    std::optional<std::chrono::steady_clock::time_point> filledSince() const {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!slot_.has_value()) {
            return std::nullopt;
        }
        return filledAt_;
    }

private:
    void fill(int64_t status) {
        slot_ = status;
        filledAt_ = std::chrono::steady_clock::now();
    }

    void ringDoorbell() {
        if (doorbell_) {
            doorbell_->ring();
        }
    }

    void stopGiven() override {
        { std::lock_guard<std::mutex> lock(mutex_); }  // a waiter is either before its test or in wait()
        cv_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<int64_t> slot_;
    std::chrono::steady_clock::time_point filledAt_;
    const std::shared_ptr<Doorbell> doorbell_;  // shared: a checker may put after its supervisor ended
};

}  // namespace monitor
