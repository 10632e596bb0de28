#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/proxy.h"
#include "loop/clock.h"
#include "loop/task.h"

namespace http {

// One request as the probe wants it on the wire.
struct Request {
    bool head = true;  // HEAD, else GET
    bool https = false;
    std::string host;  // the URL's host: an address (IPv6 without brackets) or a name
    std::uint16_t port = 80;
    std::string target;      // path and query, as sent to the server itself
    std::string url;         // the whole URL, as a plain HTTP proxy is sent it
    std::string hostHeader;  // the Host header's value
    std::string referer;     // empty: no Referer
    ProxyRoute route;
    std::string destination;  // the pool's key: scheme, host, port and proxy
    loop::Clock::time_point deadline;
};

// How one request ended.
struct RequestResult {
    bool headersComplete = false;  // the head of a final (non-1xx) response arrived
    long status = 0;
    std::optional<std::string> location;  // the final response's first Location
    bool reused = false;                  // it went over a pooled connection
    std::string cause;                    // why no final response came: one line
};

// A response that the probe follows: its body is read only when it is short.
inline bool isFollowedRedirect(long status, const std::optional<std::string>& location) {
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect && location && !location->empty();
}

// The cause of a request whose deadline passed before its final response's head.
inline constexpr const char* deadlineExceeded =
    "context deadline exceeded (client timeout exceeded while awaiting headers)";

// Sends the request and reads its response on the loop: over an idle connection of the shared
// pool when its destination has one, else over a new one (connected, tunnelled through the
// proxy, TLS), which goes back to the pool when the exchange ended cleanly. A request that fails
// on a pooled connection before any byte of a response arrived is sent once more on a new one.
// `request` is the caller's and must outlive the await.
loop::Task<RequestResult> perform(const Request& request);

// Reads, before the first probe and while the process may still read them, what every request
// shares: the trusted authorities and the name resolver's configuration.
void prepare();

}  // namespace http
