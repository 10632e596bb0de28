#pragma once

#include <memory>

#include "base/error.h"
#include "http/client.h"
#include "http/link.h"
#include "loop/task.h"

namespace http {

// A new link for `request`: the server's or the proxy's name looked up, the TCP connection made
// (within 30 s and the request's deadline), tunnelled through a CONNECT or SOCKS5 proxy, TLS
// over it for https (HTTP/2 when the server chose it), and HTTP/1.1 otherwise. The error is the
// request's cause: "dial tcp ...", "proxyconnect tcp: dial tcp ...", a tunnel's or TLS's failure,
// or the deadline's text.
loop::Task<base::Result<std::unique_ptr<Link>>> openLink(const Request& request);

}  // namespace http
