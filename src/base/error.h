#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace base {

// A failure as a value: one message, never an exception.
struct Error {
    std::string message;
};

// Nothing on success, the error otherwise.
using MaybeError = std::optional<Error>;

inline Error makeError(std::string message) { return Error{std::move(message)}; }

// A value or the error that kept it from being made; the one shape of every function that can
// fail and has something to give back.
template <class T>
class Result {
public:
    Result(T value) : state_(std::move(value)) {}
    Result(Error error) : state_(std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state_); }
    // Moves the value into `out` and gives nothing, or gives the error and leaves `out` alone.
    MaybeError into(T& out) && {
        if (!ok()) {
            return error();
        }
        out = std::move(value());
        return std::nullopt;
    }

private:
    std::variant<T, Error> state_;
};

}  // namespace base
