#include "http/open_link.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_literal.h"
#include "http/connection.h"
#include "http/h1_link.h"
#include "http/h2_link.h"
#include "http/resolver.h"
#include "http/tunnels.h"
#include "http/url.h"
#include "net/dial.h"

namespace http {

namespace {

// However long the request may take, one TCP connect is given up after this.
constexpr auto connectLimit = std::chrono::seconds(30);

using LinkResult = base::Result<std::unique_ptr<Link>>;

// The addresses of `host`: itself when it is an address, else what the resolver finds.
loop::Task<base::Result<std::vector<base::IpAddress>>> addressesOf(const std::string& host, base::Deadline deadline) {
    if (std::optional<base::IpAddress> literal = base::parseIpAddress(host)) {
        co_return std::vector<base::IpAddress>{*literal};
    }
    LookupResult found = co_await resolve(host, deadline);
    if (found.outcome == LookupResult::Outcome::found) {
        co_return std::move(found.addresses);
    }
    if (found.outcome == LookupResult::Outcome::timedOut) {
        co_return base::makeError(deadlineExceeded);
    }
    co_return base::makeError("dial tcp: " + lookupError(host, found).message);
}

// A TCP connection to `host` and `port`: each address in turn until one answers. `prefix` goes
// in front of a connect's failure ("proxyconnect tcp: " for a proxy).
loop::Task<base::Result<Connection>> connectTo(const std::string& host, std::uint16_t port, std::string_view prefix,
                                               base::Deadline deadline) {
    auto addresses = co_await addressesOf(host, deadline);
    if (!addresses) {
        const bool late = addresses.error().message == deadlineExceeded;
        co_return base::makeError(late ? addresses.error().message : std::string(prefix) + addresses.error().message);
    }
    base::Error last{"no address"};
    for (const base::IpAddress& address : *addresses) {
        const base::Deadline limit = std::min(deadline, loop::now() + connectLimit);
        auto socket = co_await net::dial(address, port, limit);
        if (socket) {
            co_return Connection(std::move(*socket));
        }
        if (loop::now() >= deadline) {
            co_return base::makeError(deadlineExceeded);
        }
        last = base::makeError(std::string(prefix) + socket.error().message);
    }
    co_return last;
}

base::Error tlsFailure(const StepOutcome& outcome) {
    return base::makeError(outcome.kind == StepOutcome::Kind::timedOut ? deadlineExceeded : outcome.reason);
}

std::optional<ProxyCredentials> credentialsOf(const ProxyRoute& route) {
    if (!route.hasCredentials) {
        return std::nullopt;
    }
    return ProxyCredentials{route.user, route.password};
}

// The server's link over `connection`, which reaches it (directly or through a tunnel).
loop::Task<LinkResult> speakTo(Connection connection, const Request& request) {
    if (!request.https) {
        co_return std::unique_ptr<Link>(std::make_unique<H1Link>(std::move(connection)));
    }
    const StepOutcome handshake = co_await connection.startTls(request.host, Alpn::h2AndHttp11, request.deadline);
    if (!handshake.ok()) {
        co_return tlsFailure(handshake);
    }
    if (connection.alpnProtocol() != "h2") {
        co_return std::unique_ptr<Link>(std::make_unique<H1Link>(std::move(connection)));
    }
    auto session = H2Session::start(std::move(connection));
    if (!session) {
        co_return session.error();
    }
    co_return std::unique_ptr<Link>(std::make_unique<H2Link>(std::move(*session)));
}

// Over a connection to an HTTP proxy (TLS first for an https one): a plain request names the
// whole URL; an https one goes through a CONNECT tunnel.
loop::Task<LinkResult> overHttpProxy(Connection proxy, const Request& request) {
    const ProxyRoute& route = request.route;
    if (route.scheme == "https") {
        const StepOutcome handshake = co_await proxy.startTls(route.hostName, Alpn::http11, request.deadline);
        if (!handshake.ok()) {
            co_return tlsFailure(handshake);
        }
    }
    if (!request.https) {
        co_return std::unique_ptr<Link>(std::make_unique<H1Link>(std::move(proxy), true, credentialsOf(route)));
    }
    if (proxy.tls()) {
        co_return base::makeError("TLS to an https location through an https proxy is not supported");
    }
    const std::string authority = authorityForm(request.host) + ":" + std::to_string(request.port);
    if (base::MaybeError err = co_await openConnectTunnel(proxy, authority, credentialsOf(route), request.deadline)) {
        co_return *err;
    }
    co_return co_await speakTo(std::move(proxy), request);
}

// Over a connection to a SOCKS5 proxy: socks5 names the destination by its address, looked up
// here; socks5h leaves a name to the proxy.
loop::Task<LinkResult> overSocksProxy(Connection proxy, const Request& request) {
    std::string destination = request.host;
    if (request.route.scheme == "socks5" && !base::parseIpAddress(destination)) {
        auto addresses = co_await addressesOf(destination, request.deadline);
        if (!addresses) {
            co_return addresses.error();
        }
        destination = addresses->front().text;
    }
    if (base::MaybeError err = co_await openSocks5Tunnel(proxy, destination, request.port, credentialsOf(request.route),
                                                         request.deadline)) {
        co_return *err;
    }
    co_return co_await speakTo(std::move(proxy), request);
}

loop::Task<LinkResult> throughProxy(const Request& request) {
    const ProxyRoute& route = request.route;
    auto connected = co_await connectTo(route.hostName, route.port, "proxyconnect tcp: ", request.deadline);
    if (!connected) {
        co_return connected.error();
    }
    if (route.scheme == "socks5" || route.scheme == "socks5h") {
        co_return co_await overSocksProxy(std::move(*connected), request);
    }
    co_return co_await overHttpProxy(std::move(*connected), request);
}

loop::Task<LinkResult> direct(const Request& request) {
    auto connected = co_await connectTo(request.host, request.port, "", request.deadline);
    if (!connected) {
        co_return connected.error();
    }
    co_return co_await speakTo(std::move(*connected), request);
}

}  // namespace

// Not a coroutine itself: the route's coroutine is the caller's to await, and no frame of this
// one waits beside it through the whole connect.
loop::Task<LinkResult> openLink(const Request& request) {
    return request.route.direct ? direct(request) : throughProxy(request);
}

}  // namespace http
