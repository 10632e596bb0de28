#pragma once

namespace http {

/// A connection that can carry one request after another to one destination: a socket (with TLS
/// over it, maybe) speaking HTTP/1.1, or an HTTP/2 session over one. Closing it is destroying it.
class Link {
public:
    virtual ~Link() = default;

    /// Whether an idle link may carry the next request: the peer has not closed it and has sent
    /// nothing that nobody asked for. Looks without waiting.
    virtual bool reusable() = 0;
};

}  // namespace http
