#pragma once

#include <optional>
#include <string>
#include <utility>

// A failure as a value: one message, never an exception.
struct Error {
    std::string message;
};

// Nothing on success, the error otherwise.
using MaybeError = std::optional<Error>;

inline Error makeError(std::string message) { return Error{std::move(message)}; }
