#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

// The stop signal: given once by main, tested by every worker without waiting.
class StopChannel {
public:
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            given_.store(true, std::memory_order_release);
        }
        cv_.notify_all();
    }

    bool given() const { return given_.load(std::memory_order_acquire); }

    // Sleeps until the deadline, or less when the stop signal is given meanwhile.
    // Returns true when the stop signal has been given.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_until(lock, deadline, [this] { return given(); });
    }

    bool sleepFor(std::chrono::steady_clock::duration duration) const {
        return sleepUntil(std::chrono::steady_clock::now() + duration);
    }

private:
    std::atomic<bool> given_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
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

// A status mailbox with room for exactly one status: one writer (a checker), one reader
// (its supervisor).
class Mailbox {
public:
    // Waits while the slot is full. Gives up, dropping the status, once the stop signal is
    // given, so no checker is held by a supervisor that has stopped sweeping.
    // Returns true when the status was delivered.
    bool put(int64_t status, const StopChannel& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (slot_.has_value()) {
            if (stop.given()) {
                return false;
            }
            // The stop signal does not notify this variable; a short bounded wait notices it.
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        slot_ = status;
        return true;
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

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<int64_t> slot_;
};
