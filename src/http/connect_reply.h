#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/h1_response.h"

namespace http {

// Reads an HTTP proxy's reply to CONNECT (RFC 9110, 9.3.6) from the bytes as they arrive: a
// response head read by the ResponseReader, interim 1xx heads skipped. A 2xx opens the tunnel,
// whose bytes start right after the head (feed leaves them); any other final response, a
// malformed one or the end of the connection is a failure, in words operators of proxies know.
class ConnectReplyReader {
public:
    enum class Status { Incomplete, Open, Failed };

    // Takes bytes up to the end of the reply's head, or to the byte at fault.
    std::size_t feed(std::string_view bytes) { return reader_.feed(bytes); }
    // The proxy closed the connection.
    Status finish();

    Status status() const;
    // Why the tunnel did not open: "CONNECT tunnel failed, response 407", "Proxy CONNECT aborted"
    // (the proxy closed the connection first), or "CONNECT tunnel failed, " and the reader's
    // cause ("malformed HTTP response", "header section too large", ...).
    std::string cause() const;

    const ResponseReader& response() const { return reader_; }

private:
    ResponseReader reader_{RequestKind::Connect};
};

}  // namespace http
