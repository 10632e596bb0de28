#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "loop/task.h"

namespace http {

// One request as the probe wants it on the wire.
struct Request {
    std::string url;     // absolute and already escaped; sent as it is
    std::string target;  // the request target of a direct request
    bool head = true;    // HEAD, else GET
    bool https = false;
    std::vector<std::string> headers;  // "Name: value", in the order they are sent
    std::string proxy;                 // libcurl's proxy URL; empty for a direct request
    std::string destination;           // the pool's key: scheme, host, port and proxy
    std::chrono::steady_clock::time_point deadline;
};

// How one request ended. `code` is libcurl's result (0 for a complete exchange).
struct RequestResult {
    int code = 0;
    long status = 0;
    bool headersComplete = false;  // the headers of a final (non-1xx) response arrived
    std::optional<std::string> location;
    bool reused = false;           // it went over a pooled connection
    bool responseStarted = false;  // some byte of a response arrived
    bool connected = false;        // a connection (or proxy tunnel) was established
    long osErrno = 0;
    bool tlsHandshakeTimeout = false;
    std::string errorText;  // libcurl's one-line description of a failure
};

// A response that the probe follows: its body is read only when it is short.
inline bool isFollowedRedirect(long status, const std::optional<std::string>& location) {
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return redirect && location && !location->empty();
}

// Hands the request to the process-wide client and waits, on the loop, for its outcome. The
// client (one libcurl multi handle driven by the service's loop, holding the pool of kept-alive
// connections) is made by prepare, or else at the first call. A request that fails on a pooled
// connection before any byte of a response arrived is sent once more on a new connection.
// `request` is the caller's and must outlive the await.
loop::Task<RequestResult> perform(const Request& request);

// Makes the client now, before any request: making it looks at every new descriptor of the
// process (see client.cpp), so main calls it before the first probe opens a socket. When it
// cannot be made, the first request tries again and reports the failure.
void prepare();

}  // namespace http
