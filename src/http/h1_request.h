#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The user and password of a proxy's URL, unescaped: they go out as HTTP Basic credentials.
struct ProxyCredentials {
    std::string_view user;
    std::string_view password;
};

// One probe request as it goes on the wire, its texts the caller's (nothing is kept).
struct H1RequestHead {
    bool head = true;                                  // HEAD, else GET
    std::string_view target;                           // path and query, or the whole URL through a proxy
    std::string_view host;                             // the Host header's value
    std::string_view referer;                          // empty: no Referer (not a redirect, or https to http)
    std::optional<ProxyCredentials> proxyCredentials;  // set when a proxy's URL holds them
};

// The User-Agent value of every request: the client's name and the protocol version, 1.1.
std::string_view userAgent();

// The whole request, to be written in one call: the request line, Host, Proxy-Authorization
// (through a proxy whose URL holds credentials), User-Agent, Referer (when set),
// Accept-Encoding: gzip (GET only) and the empty line; nothing else, no body. These are the
// bytes, in this order, that servers and proxies have always seen from the probe. Fails,
// sending nothing, when a text could end the line it is in: a target with a blank or a control
// character, a Host or Referer value with a control character (a blank is allowed).
base::Result<std::string> writeH1Request(const H1RequestHead& request);

// The CONNECT request that opens a tunnel through an HTTP proxy to `authority` (host:port, an
// IPv6 host in brackets),: the request line, Host, Proxy-Authorization when
// the proxy's URL holds credentials, Proxy-Connection: Keep-Alive and the empty line. Fails on an
// authority with a blank or a control character.
base::Result<std::string> writeConnectRequest(std::string_view authority,
                                              const std::optional<ProxyCredentials>& proxyCredentials);

}  // namespace http
