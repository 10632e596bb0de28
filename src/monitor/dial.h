#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "error.h"
#include "unique_fd.h"

namespace monitor {

using Deadline = std::chrono::steady_clock::time_point;

// Now plus `seconds`. Zero or less gives a deadline that has already passed; values too
// large for the clock are held at its end instead of wrapping round into the past.
Deadline deadlineAfter(std::int64_t seconds);

// "ADDRESS:PORT", an IPv6 address in square brackets: 192.0.2.10:22, [2001:db8::1]:22.
std::string endpointText(const std::string& host, std::int64_t port);

// Opens a TCP connection to the literal IPv4 or IPv6 address `host` and `port`, giving up at
// `deadline`. On success `conn` holds the connected socket, non-blocking and close-on-exec.
// Failures: "dial tcp ENDPOINT: connect: TEXT", "dial tcp ENDPOINT: i/o timeout" (also when the
// deadline has passed before the start: no packet is sent then), "dial tcp ENDPOINT: socket:
// TEXT", "dial tcp ENDPOINT: invalid port" and "dial tcp: invalid IP address".
MaybeError dial(const std::string& host, std::int64_t port, Deadline deadline, UniqueFd& conn);

// Milliseconds for poll() until `deadline`, rounded up so that a wake-up is never early,
// and held below INT_MAX; 0 once the deadline has passed.
int pollTimeout(Deadline deadline);

}  // namespace monitor
