#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/url.h"

namespace http {

// How one request reaches its server.
struct ProxyRoute {
    bool direct = true;
    std::string url;       // scheme://[credentials@]host:port: a proxy of the pool's key
    std::string host;      // the proxy's host, for messages
    std::string endpoint;  // host:port of the proxy, for messages
    std::string password;  // unescaped, so that it can be kept out of messages
    std::string scheme;    // http, https, socks5 or socks5h
    std::string hostName;  // the host as it is looked up or parsed: no brackets
    std::uint16_t port = 0;
    bool hasCredentials = false;  // user information with a ":" in it
    std::string user;             // unescaped
};

// The proxy variables of the environment, parsed once.
class ProxySettings {
public:
    // The raw values: HTTP_PROXY (else http_proxy), HTTPS_PROXY (else https_proxy),
    // NO_PROXY (else no_proxy).
    ProxySettings(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy);

    static ProxySettings fromEnvironment();

    // The route for one URL, or why its proxy setting cannot be used.
    base::Result<ProxyRoute> route(const Url& url) const;

    // True when NO_PROXY, localhost or loopback send this host and port past the proxy.
    bool bypasses(std::string_view host, std::string_view port) const;

private:
    struct Proxy {
        bool set = false;
        base::Result<ProxyRoute> route = ProxyRoute{};  // or why the setting cannot be used
    };
    struct Exemption {
        enum Kind { Address, Range, Domain } kind = Domain;
        std::array<std::uint8_t, 16> address{};  // IPv4 as ::ffff:a.b.c.d
        int prefixBits = 128;
        std::string domain;
        std::string port;  // empty: every port
    };

    static Proxy parseProxy(std::string_view value);
    void parseNoProxy(std::string_view value);
    // One NO_PROXY entry, trimmed and in lower case: a range, an address or a domain, each with
    // an optional port; nothing for an entry of no such form, which exempts nothing.
    static std::optional<Exemption> parseExemption(std::string_view entry);
    static std::optional<Exemption> parseRange(std::string_view entry, std::size_t slash);
    static Exemption addressExemption(const std::array<std::uint8_t, 16>& address, std::string port);
    static std::optional<Exemption> domainExemption(std::string_view host, std::string port);

    Proxy http_;
    Proxy https_;
    bool exemptAll_ = false;
    std::vector<Exemption> exemptions_;
};

// The settings of the process, read from the environment at the first call, on the loop, and
// kept for the whole run.
const ProxySettings& proxySettings();

}  // namespace http
