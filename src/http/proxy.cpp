#include "http/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ip_literal.h"
#include "base/quote.h"
#include "base/text.h"

namespace http {

namespace {

using Address = std::array<std::uint8_t, 16>;

// A port or prefix length: at least one digit, nothing else.
bool isNumber(std::string_view text) { return !text.empty() && base::allDigits(text); }

// The port in decimal without leading zeros, so that "080" and "80" compare equal.
std::string normalPort(std::string_view port) {
    // "080" is cut at index 1 to give "80"; a port of zeros alone has no such index and becomes
    // "0" instead of an empty string, which in an exemption would mean every port.
    size_t start = port.find_first_not_of('0');
    return start == std::string_view::npos ? std::string("0") : std::string(port.substr(start));
}

// A literal IPv4 or IPv6 address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
std::optional<Address> parseAddress(std::string_view text) {
    if (!base::isIPLiteral(text)) {
        return std::nullopt;
    }
    std::optional<base::IpAddress> parsed = base::parseIpAddress(text);
    if (!parsed) {
        return std::nullopt;
    }
    Address out{};
    if (!parsed->v6()) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(&parsed->binary)->sin_addr, 4);
        return out;
    }
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(&parsed->binary)->sin6_addr, 16);
    return out;
}

bool isMappedIPv4(const Address& a) {
    for (int i = 0; i < 10; ++i) {
        if (a[i] != 0) {
            return false;
        }
    }
    return a[10] == 0xff && a[11] == 0xff;
}

// Compares the leading `bits` bits a byte at a time. Zero bits match every address.
bool prefixMatches(const Address& a, const Address& b, int bits) {
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
    }
    return true;
}

bool isLoopback(const Address& a) {
    if (isMappedIPv4(a)) {
        return a[12] == 127;
    }
    Address one{};
    one[15] = 1;
    return a == one;
}

// A raw proxy value with the password of its user information replaced, for messages. A
// password may hold any character, "/", "?", "#" and "@" included, so the user information
// runs to the last "@"; masking too much is harmless, too little shows the password.
std::string maskedProxyText(std::string_view text) {
    size_t start = text.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) {
        return std::string(text);
    }
    return std::string(text.substr(0, start)) + maskPassword(text.substr(start, at - start)) +
           std::string(text.substr(at));
}

std::string defaultProxyPort(const std::string& scheme) {
    if (scheme == "https") {
        return "443";
    }
    if (scheme == "socks5" || scheme == "socks5h") {
        return "1080";
    }
    return "80";
}

// A NO_PROXY entry's host and its port, in decimal without leading zeros (empty: every port).
struct HostAndPort {
    std::string_view host;
    std::string port;
};

// "[host]", "[host]:port", "host:port" or a bare host; nothing when the port is not a number or
// a bracket is left open.
std::optional<HostAndPort> splitPort(std::string_view text) {
    if (text.starts_with('[')) {
        size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        HostAndPort out{text.substr(1, close - 1), ""};
        std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':' || !isNumber(after.substr(1))) {
                return std::nullopt;
            }
            out.port = normalPort(after.substr(1));
        }
        return out;
    }
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return HostAndPort{text, ""};
    }
    if (!isNumber(text.substr(colon + 1))) {
        return std::nullopt;
    }
    return HostAndPort{text.substr(0, colon), normalPort(text.substr(colon + 1))};
}

// An upper-case variable that is set but empty counts as unset, so the lower-case one is still
// consulted. The result is never null.
const char* variable(const char* upper, const char* lower) {
    const char* value = std::getenv(upper);
    if (value == nullptr || *value == '\0') {
        value = std::getenv(lower);
    }
    return value == nullptr ? "" : value;
}

}  // namespace

ProxySettings::ProxySettings(std::string_view httpProxy, std::string_view httpsProxy, std::string_view noProxy)
    : http_(parseProxy(httpProxy)), https_(parseProxy(httpsProxy)) {
    parseNoProxy(noProxy);
}

ProxySettings ProxySettings::fromEnvironment() {
    return ProxySettings(variable("HTTP_PROXY", "http_proxy"), variable("HTTPS_PROXY", "https_proxy"),
                         variable("NO_PROXY", "no_proxy"));
}

ProxySettings::Proxy ProxySettings::parseProxy(std::string_view value) {
    Proxy proxy;
    value = base::trim(value);
    if (value.empty()) {
        return proxy;
    }
    proxy.set = true;
    // A bare "host:port" names an HTTP proxy.
    std::string text(value);
    if (value.find("://") == std::string_view::npos) {
        text = "http://" + text;
    }
    Url url;
    base::MaybeError err = parseUrl(text).into(url);
    if (!err && url.host.empty()) {
        err = base::makeError("no host");
    }
    if (err) {
        // The parser's reason can quote a piece of the password (a "#" in it ends the
        // authority early); a value with a password is described by its masked form instead,
        // whose only fault, when it has none, was in the user information.
        std::string shown = maskedProxyText(text);
        if (shown != text) {
            Url masked;
            base::MaybeError maskedErr = parseUrl(shown).into(masked);
            err = maskedErr ? maskedErr : base::makeError("invalid user information");
        }
        proxy.route = base::makeError("invalid proxy address " + base::quoteText(shown) + ": " + err->message);
        return proxy;
    }
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "socks5" && url.scheme != "socks5h") {
        proxy.route = base::makeError("unsupported proxy scheme " + base::quoteText(url.scheme));
        return proxy;
    }
    std::string port = url.port.empty() ? defaultProxyPort(url.scheme) : normalPort(url.port);
    unsigned portNumber = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size() || portNumber > 65535) {
        proxy.route = base::makeError("invalid proxy address " + base::quoteText(maskedProxyText(text)) +
                                      ": invalid port " + base::quoteText(":" + url.port));
        return proxy;
    }
    ProxyRoute route;
    route.direct = false;
    route.host = authorityForm(url.host);
    route.endpoint = authorityForm(url.host) + ":" + port;
    route.url = url.scheme + "://" + (url.hasUserinfo ? url.userinfo + "@" : "") + route.endpoint;
    if (size_t colon = url.userinfo.find(':'); url.hasUserinfo && colon != std::string::npos) {
        route.password = percentDecode(url.userinfo.substr(colon + 1));
        route.user = percentDecode(url.userinfo.substr(0, colon));
        route.hasCredentials = true;
    }
    route.scheme = url.scheme;
    route.hostName = url.host;
    route.port = static_cast<std::uint16_t>(portNumber);
    proxy.route = std::move(route);
    return proxy;
}

void ProxySettings::parseNoProxy(std::string_view value) {
    while (!value.empty()) {
        size_t comma = value.find(',');
        std::string entry = base::asciiLower(base::trim(value.substr(0, comma)));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        if (entry.empty()) {
            continue;
        }
        if (entry == "*") {
            exemptAll_ = true;
            continue;
        }
        if (std::optional<Exemption> e = parseExemption(entry)) {
            exemptions_.push_back(std::move(*e));
        }
    }
}

std::optional<ProxySettings::Exemption> ProxySettings::parseExemption(std::string_view entry) {
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
        return parseRange(entry, slash);  // nothing else has a slash
    }
    // Taken whole first: the colons of a bare IPv6 address are not a port's.
    if (auto address = parseAddress(entry)) {
        return addressExemption(*address, "");
    }
    std::optional<HostAndPort> split = splitPort(entry);
    if (!split) {
        return std::nullopt;
    }
    if (auto address = parseAddress(split->host)) {
        return addressExemption(*address, split->port);
    }
    return domainExemption(split->host, split->port);
}

std::optional<ProxySettings::Exemption> ProxySettings::parseRange(std::string_view entry, size_t slash) {
    // Address "/" prefix length, optionally ":" port ("2001:db8::/32:8080").
    Exemption e;
    std::string_view bits = entry.substr(slash + 1);
    if (size_t colon = bits.find(':'); colon != std::string_view::npos) {
        if (!isNumber(bits.substr(colon + 1))) {
            return std::nullopt;
        }
        e.port = normalPort(bits.substr(colon + 1));
        bits = bits.substr(0, colon);
    }
    auto address = parseAddress(entry.substr(0, slash));
    if (!address || !isNumber(bits) || bits.size() > 3) {
        return std::nullopt;
    }
    int prefix = std::atoi(std::string(bits).c_str());
    bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    if (prefix > (v4 ? 32 : 128)) {
        return std::nullopt;
    }
    e.kind = Exemption::Range;
    e.address = *address;
    e.prefixBits = v4 ? prefix + 96 : prefix;
    return e;
}

ProxySettings::Exemption ProxySettings::addressExemption(const Address& address, std::string port) {
    Exemption e;
    e.kind = Exemption::Address;
    e.address = address;
    e.port = std::move(port);
    return e;
}

std::optional<ProxySettings::Exemption> ProxySettings::domainExemption(std::string_view host, std::string port) {
    // A domain covers itself and its subdomains, with or without a leading "." or "*.".
    if (host.starts_with("*.")) {
        host.remove_prefix(2);
    } else if (host.starts_with('.')) {
        host.remove_prefix(1);
    }
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    if (host.empty()) {
        return std::nullopt;
    }
    Exemption e;
    e.kind = Exemption::Domain;
    e.domain = std::string(host);
    e.port = std::move(port);
    return e;
}

bool ProxySettings::bypasses(std::string_view hostText, std::string_view port) const {
    std::string host = base::asciiLower(hostText);
    if (host.ends_with('.')) {
        host.pop_back();
    }
    auto address = parseAddress(host);
    // Local hosts skip the proxy whatever the port and whatever the exemption list says.
    if (host == "localhost" || (address && isLoopback(*address))) {
        return true;
    }
    if (exemptAll_) {
        return true;
    }
    std::string wanted = normalPort(port);
    for (const Exemption& e : exemptions_) {
        // A port mismatch rules out this entry only; a later one may still cover the host.
        if (!e.port.empty() && e.port != wanted) {
            continue;
        }
        switch (e.kind) {
            case Exemption::Address:
                if (address && *address == e.address) {
                    return true;
                }
                break;
            case Exemption::Range:
                if (address && prefixMatches(*address, e.address, e.prefixBits)) {
                    return true;
                }
                break;
            case Exemption::Domain:
                // The dot in front of the suffix lets "example.com" cover "a.example.com" but not
                // "notexample.com". Literal addresses are kept out, as a suffix of their digits
                // says nothing about a domain.
                if (!address && (host == e.domain || host.ends_with("." + e.domain))) {
                    return true;
                }
                break;
        }
    }
    return false;
}

// Schemes other than "https" use the HTTP proxy. Exemptions are checked before the stored result
// is returned, so an exempt host is still reached directly when the proxy setting is invalid; a
// default ProxyRoute means direct.
base::Result<ProxyRoute> ProxySettings::route(const Url& url) const {
    const Proxy& proxy = url.scheme == "https" ? https_ : http_;
    if (!proxy.set || bypasses(url.host, effectivePort(url))) {
        return ProxyRoute{};
    }
    return proxy.route;
}

// The reference stays valid until the process exits, and changes to the environment after the
// first call have no effect.
const ProxySettings& proxySettings() {
    // A function-local static is made once, at the first call, on the loop.
    static const ProxySettings settings = ProxySettings::fromEnvironment();
    return settings;
}

}  // namespace http
