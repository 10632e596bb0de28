#pragma once

#include "http/client.h"
#include "loop/task.h"

namespace http {

/// What one request on a link came to.
struct ExchangeOutcome {
    RequestResult result;
    /// It failed before any byte of a response arrived (the server had closed an idle link):
    /// worth one more try, on a new link, when the link came from the pool.
    bool lostBeforeResponse = false;
    /// The link may carry the next request.
    bool keep = false;
};

/// A connection that can carry one request after another to one destination: a socket (with TLS
/// over it, maybe) speaking HTTP/1.1, or an HTTP/2 session over one. Closing it is destroying it.
class Link {
public:
    virtual ~Link() = default;

    /// Whether an idle link may carry the next request: the peer has not closed it and has sent
    /// nothing that nobody asked for. Looks without waiting.
    virtual bool reusable() = 0;

    /// Sends `request` and reads its response: the final response's head, then its body to the
    /// end (a redirect's only when it is short), all by the request's deadline. `request` is the
    /// caller's and outlives the await.
    virtual loop::Task<ExchangeOutcome> exchange(const Request& request) = 0;
};

}  // namespace http
