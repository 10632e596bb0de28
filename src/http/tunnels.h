#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/error.h"
#include "http/connection.h"
#include "http/h1_request.h"
#include "loop/task.h"

namespace http {

// The handshakes that turn a connection to a proxy into a tunnel to the destination; after
// either, the connection carries the destination's bytes. A failure is the request's cause:
// the proxy's refusal in its own words, the deadline's text, or the connection's failure.

// CONNECT `authority` (host:port, IPv6 in brackets) through an HTTP proxy; a 2xx opens it.
loop::Task<base::MaybeError> openConnectTunnel(Connection& proxy, std::string authority,
                                               std::optional<ProxyCredentials> credentials, base::Deadline deadline);

// The SOCKS5 handshake (with the user and password when the proxy's URL holds them), then a
// connect to `host` (an address, or a name that the proxy resolves) and `port`.
loop::Task<base::MaybeError> openSocks5Tunnel(Connection& proxy, std::string host, std::uint16_t port,
                                              std::optional<ProxyCredentials> credentials, base::Deadline deadline);

}  // namespace http
