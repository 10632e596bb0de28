#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace loop {

// A coroutine that runs when it is awaited and hands its value to the one that awaited it.
// Lazy: nothing runs before the co_await, so arguments taken by reference stay alive for the
// whole of it. Failures travel in the value (base::MaybeError, Result), never as exceptions.
template <class T>
class Task;

namespace detail {

struct ResumeAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
        std::coroutine_handle<> next = done.promise().continuation;
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    ResumeAwaiter final_suspend() const noexcept { return {}; }
    // The service is built to carry no exception across a function boundary; one that escapes a
    // coroutine is a fault, as it would be anywhere else.
    void unhandled_exception() const noexcept { std::terminate(); }
};

}  // namespace detail

namespace detail {

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object();
    template <class U>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object();
    void return_void() const noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})), awaited_(other.awaited_) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task& operator=(Task&&) = delete;
    // A task that was awaited is freed by its await_resume, not here: g++ 12 may end the life of
    // an awaited temporary at the suspension point, while the coroutine still runs.
    ~Task() {
        if (handle_ && !awaited_) {
            handle_.destroy();
        }
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
        awaited_ = true;
        handle_.promise().continuation = awaiting;
        return handle_;
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>) {
            handle_.destroy();
        } else {
            T value = std::move(*handle_.promise().value);
            handle_.destroy();
            return value;
        }
    }

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
    bool awaited_ = false;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

// A worker: started by spawn() on the loop, owns its frame (and with it the copies of its
// settings) and frees it when it ends. Nobody awaits it; it says it ended through the worker
// counter.
class Worker {
public:
    struct promise_type {
        Worker get_return_object() { return Worker(std::coroutine_handle<promise_type>::from_promise(*this)); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };

    std::coroutine_handle<> handle() const { return handle_; }

private:
    explicit Worker(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
    std::coroutine_handle<promise_type> handle_;
};

}  // namespace loop
