#pragma once

#include <cstdint>
#include <string>

#include "base/deadline.h"
#include "base/error.h"
#include "base/ip_literal.h"
#include "base/unique_fd.h"
#include "loop/task.h"

namespace net {

// "ADDRESS:PORT", an IPv6 address in square brackets: 192.0.2.10:22, [2001:db8::1]:22.
std::string endpointText(const base::IpAddress& address, std::int64_t port);

// Opens a TCP connection to `address` and `port`, giving up at `deadline`: the connected
// socket, non-blocking and close-on-exec. Failures: "dial tcp ENDPOINT: connect: TEXT",
// "dial tcp ENDPOINT: i/o timeout" (also when the deadline has passed before the start: no packet
// is sent then), "dial tcp ENDPOINT: socket: TEXT" and "dial tcp ENDPOINT: invalid port".
loop::Task<base::Result<base::UniqueFd>> dial(const base::IpAddress& address, std::int64_t port,
                                              base::Deadline deadline);

}  // namespace net
