#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/deadline.h"
#include "base/ip_literal.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/url.h"
#include "loop/clock.h"
#include "probes/registry.h"
#include "version.h"

namespace probes {

namespace {

using Clock = loop::Clock;

constexpr int maxRequests = 10;
// A negative Timeout sets no limit of its own; the probe must still end, and the checker with it.
constexpr auto unlimitedTimeoutBound = std::chrono::seconds(30);

// "HEAD" -> "Head", as messages name the method.
std::string methodName(const std::string& method) {
    std::string out = base::asciiLower(method);
    if (!out.empty()) {
        out[0] = base::asciiUpper(out[0]);
    }
    return out;
}

// A header value must not be able to end the header or the request early.
bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

Clock::duration timeLimit(std::chrono::seconds timeout) {
    if (timeout <= std::chrono::seconds::zero()) {
        return unlimitedTimeoutBound;
    }
    return base::boundedSeconds(timeout);
}

base::MaybeError complete(Settings& settings) {
    if (settings.method.empty()) {
        settings.method = "HEAD";
    }
    if (settings.method != "GET" && settings.method != "HEAD") {
        return base::makeError("Check method shoud be HEAD or GET in group %s");
    }
    if (settings.port == 0) {
        settings.port = 80;
    }
    if (settings.uri.empty()) {
        settings.uri = "/";
    }
    return std::nullopt;
}

// What the probe says of a request on `url`: the method, the URL, then why.
struct Describer {
    std::string op;
    bool redirected = false;  // the URL came from a server's Location

    base::Error operator()(const http::Url& failed, const std::string& cause) const {
        std::string shown = http::displayText(failed);
        return base::makeError(op + " " + (redirected ? base::quoteServerText(shown) : base::quoteText(shown)) + ": " +
                               cause);
    }
};

base::Error unparsable(const std::string& text, const std::string& reason) {
    return base::makeError("parse " + base::quoteText(text) + ": " + reason);
}

base::Error tooManyRedirects(const std::string& op, const std::string& location) {
    return base::makeError(op + " " + base::quoteServerText(location) + ": stopped after 10 redirects");
}

// One HTTP probe of one address: its settings, how it names a failure, and where it stands in
// the chain of redirects. Aimed at the address's own URL, it follows the redirects until a final
// response, a failure or the last request allowed. Lives in the probe's frame, which outlives
// every await.
class HttpProbe {
public:
    explicit HttpProbe(const Settings& settings)
        : settings_(settings),
          describe_{methodName(settings.method)},
          hostOverride_(settings.host),
          deadline_(loop::now() + timeLimit(settings.timeout)) {}
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    // The probe's own URL: port 80 of the address and the configured Uri.
    base::MaybeError aimAt(const base::IpAddress& address) {
        std::string text = "http://" + http::authorityForm(address.text) + settings_.uri;
        if (base::MaybeError err = http::parseUrl(text).into(url_)) {
            return unparsable(text, err->message);
        }
        return unusableProbeUrl();
    }

    // The requests of the probe, from its URL on through the redirects that it follows.
    loop::Task<base::MaybeError> followRedirects() {
        for (int requests = 1;; ++requests) {
            std::optional<std::string> location;
            auto answer = co_await request();
            if (base::MaybeError err = std::move(answer).into(location)) {
                co_return err;
            }
            if (!location) {
                co_return std::nullopt;
            }
            if (base::MaybeError err = follow(*location)) {
                co_return err;
            }
            if (requests == maxRequests) {
                co_return tooManyRedirects(describe_.op, *location);
            }
            describe_.redirected = true;
        }
    }

private:
    // The probe's own URL names an address; anything else came from a Uri that ran into the
    // authority, and is not looked up.
    base::MaybeError unusableProbeUrl() const {
        if (!base::isIPLiteral(url_.host)) {
            return describe_(url_, "dial tcp: lookup " + http::authorityForm(url_.host) + ": no such host");
        }
        if (hasControlCharacter(settings_.host)) {
            return describe_(url_, "invalid Host header");
        }
        return std::nullopt;
    }

    // One request on the current URL: nothing when the server answered with a final response,
    // the Location when it answered with a redirect to follow, else why it failed. The request
    // lives in this frame, which outlives the client's await; no frame of its own holds a copy.
    loop::Task<base::Result<std::optional<std::string>>> request() {
        base::Result<http::Request> next = nextRequest();
        if (!next) {
            co_return next.error();
        }
        http::RequestResult outcome = co_await http::perform(*next);
        if (!outcome.headersComplete) {
            co_return noAnswer(outcome);
        }
        // Whatever happened to the final body, the server answered.
        if (!http::isFollowedRedirect(outcome.status, outcome.location)) {
            co_return std::optional<std::string>();
        }
        co_return std::move(outcome.location);
    }

    // The request on the current URL, or why none can go out.
    base::Result<http::Request> nextRequest() const {
        if (url_.scheme != "http" && url_.scheme != "https") {
            return describe_(url_, "unsupported protocol scheme " + base::quoteText(url_.scheme));
        }
        if (url_.host.empty()) {
            return describe_(url_, "no host in request URL");
        }
        http::ProxyRoute route;
        if (base::MaybeError err = http::proxySettings().route(url_).into(route)) {
            return describe_(url_, err->message);
        }
        if (!port()) {
            return describe_(url_, "dial tcp " + http::authorityForm(url_.host) + ":" + http::effectivePort(url_) +
                                       ": invalid port");
        }
        return buildRequest(std::move(route));
    }

    http::Request buildRequest(http::ProxyRoute route) const {
        http::Request r;
        r.head = settings_.method == "HEAD";
        r.https = url_.scheme == "https";
        r.host = url_.host;
        r.port = *port();
        r.target = http::requestTarget(url_);
        r.url = http::wireText(url_);
        r.hostHeader = hostOverride_.empty() ? http::authority(url_) : hostOverride_;
        r.referer = referer_;
        r.destination =
            url_.scheme + "://" + http::authorityForm(url_.host) + ":" + http::effectivePort(url_) + " " + route.url;
        r.route = std::move(route);
        r.deadline = deadline_;
        return r;
    }

    // The URL's port as a number, when it is one a connection can go to.
    std::optional<std::uint16_t> port() const {
        const std::string digits = http::effectivePort(url_);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) {
            return std::nullopt;
        }
        return static_cast<std::uint16_t>(value);
    }

    base::Error noAnswer(const http::RequestResult& outcome) const { return describe_(url_, outcome.cause); }

    // Moves the probe to the URL that `location` names, or says why not.
    base::MaybeError follow(const std::string& location) {
        http::Url reference;
        if (base::MaybeError err = http::parseUrl(location).into(reference)) {
            return describe_(
                url_, "failed to parse Location header " + base::quoteServerText(location) + ": " + err->message);
        }
        // A relative location stays with the configured Host; an absolute one names its own.
        if (hostOverride_ == http::authority(url_) || !reference.scheme.empty()) {
            hostOverride_.clear();
        }
        http::Url next = http::resolveReference(url_, reference);
        referer_ = url_.scheme == "https" && next.scheme == "http" ? "" : http::wireText(url_);
        url_ = std::move(next);
        return std::nullopt;
    }

    const Settings& settings_;  // the caller's, alive until the probe ends
    Describer describe_;
    http::Url url_;             // the URL of the next request
    std::string hostOverride_;  // set while the Host header is not the URL's own authority
    std::string referer_;
    const Clock::time_point deadline_;
};

// A HEAD or GET request to port 80 of the address through the process-wide HTTP client.
loop::Task<base::MaybeError> CheckHTTP(const base::IpAddress& address, const Settings& settings) {
    HttpProbe probe(settings);
    if (base::MaybeError err = probe.aimAt(address)) {
        co_return err;
    }
    co_return co_await probe.followRedirects();
}

}  // namespace

extern const ProbeType httpProbe;
const ProbeType httpProbe{"http", complete, CheckHTTP, http::prepare};

}  // namespace probes
