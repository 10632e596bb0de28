#include <algorithm>
#include <chrono>

#include "base/deadline.h"
#include "base/ip_literal.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/text.h"
#include "http/client.h"
#include "http/failure.h"
#include "http/proxy.h"
#include "http/url.h"
#include "probes/registry.h"
#include "version.h"

namespace probes {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* userAgent = "User-Agent: tablewarden/" TABLEWARDEN_VERSION;
constexpr int maxRequests = 10;
// A negative Timeout sets no limit of its own; the probe must still end, and the checker with it.
constexpr auto unlimitedTimeoutBound = std::chrono::seconds(30);
// libcurl reports a passed deadline a moment after it, never before; a little slack separates
// that from the 30 s connect limit running out.
constexpr auto deadlineSlack = std::chrono::milliseconds(50);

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

http::Request buildRequest(const http::Url& url, const http::ProxyRoute& route, const std::string& method,
                           const std::string& host, const std::string& referer, Clock::time_point deadline) {
    http::Request r;
    r.url = http::wireText(url);
    r.target = http::requestTarget(url);
    r.head = method == "HEAD";
    r.https = url.scheme == "https";
    r.headers.push_back("Host: " + host);
    r.headers.push_back(userAgent);
    if (!referer.empty()) {
        r.headers.push_back("Referer: " + referer);
    }
    if (!r.head) {
        r.headers.push_back("Accept-Encoding: gzip");
    }
    r.proxy = route.curlUrl;
    r.destination =
        url.scheme + "://" + http::authorityForm(url.host) + ":" + http::effectivePort(url) + " " + route.curlUrl;
    r.deadline = deadline;
    return r;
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
    const std::string& op;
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

// The probe's own URL names an address; anything else came from a Uri that ran into the
// authority, and is not looked up.
base::MaybeError unusableProbeUrl(const Describer& describe, const http::Url& url, const Settings& settings) {
    if (!base::isIPLiteral(url.host)) {
        return describe(url, "dial tcp: lookup " + http::authorityForm(url.host) + ": no such host");
    }
    if (hasControlCharacter(settings.host)) {
        return describe(url, "invalid Host header");
    }
    return std::nullopt;
}

// The probe's own URL: port 80 of the address and the configured Uri.
base::MaybeError probeUrl(const base::IpAddress& address, const Settings& settings, const Describer& describe,
                          http::Url& url) {
    std::string text = "http://" + http::authorityForm(address.text) + settings.uri;
    if (base::MaybeError err = http::parseUrl(text).into(url)) {
        return unparsable(text, err->message);
    }
    return unusableProbeUrl(describe, url, settings);
}

base::Error noAnswer(const Describer& describe, const http::Url& url, const http::ProxyRoute& route,
                     const http::RequestResult& outcome, Clock::time_point deadline) {
    http::FailureContext context;
    context.host = http::authorityForm(url.host);
    context.endpoint = http::authorityForm(url.host) + ":" + http::effectivePort(url);
    context.route = &route;
    context.deadlinePassed = Clock::now() + deadlineSlack >= deadline;
    return describe(url, http::describeFailure(outcome, context));
}

// Moves `url` to the one that `location` names, or says why not.
base::MaybeError follow(const Describer& describe, const std::string& location, http::Url& url,
                        std::string& hostOverride, std::string& referer) {
    http::Url reference;
    if (base::MaybeError err = http::parseUrl(location).into(reference)) {
        return describe(url,
                        "failed to parse Location header " + base::quoteServerText(location) + ": " + err->message);
    }
    // A relative location stays with the configured Host; an absolute one names its own.
    if (hostOverride == http::authority(url) || !reference.scheme.empty()) {
        hostOverride.clear();
    }
    http::Url next = http::resolveReference(url, reference);
    referer = url.scheme == "https" && next.scheme == "http" ? "" : http::wireText(url);
    url = std::move(next);
    return std::nullopt;
}

loop::Task<http::RequestResult> send(const http::Url& url, const http::ProxyRoute& route, const Settings& settings,
                                     const std::string& hostOverride, const std::string& referer,
                                     Clock::time_point deadline) {
    std::string hostHeader = hostOverride.empty() ? http::authority(url) : hostOverride;
    const http::Request request = buildRequest(url, route, settings.method, hostHeader, referer, deadline);
    co_return co_await http::perform(request);
}

// One request of the probe on `url`: nothing when the server answered with a final response,
// the Location when it answered with a redirect to follow, else why it failed.
loop::Task<base::Result<std::optional<std::string>>> request(const Describer& describe, const http::Url& url,
                                                             const Settings& settings, const std::string& hostOverride,
                                                             const std::string& referer, Clock::time_point deadline) {
    if (url.scheme != "http" && url.scheme != "https") {
        co_return describe(url, "unsupported protocol scheme " + base::quoteText(url.scheme));
    }
    if (url.host.empty()) {
        co_return describe(url, "no host in request URL");
    }
    http::ProxyRoute route;
    if (base::MaybeError err = http::proxySettings().route(url).into(route)) {
        co_return describe(url, err->message);
    }
    http::RequestResult outcome = co_await send(url, route, settings, hostOverride, referer, deadline);
    if (!outcome.headersComplete) {
        co_return noAnswer(describe, url, route, outcome, deadline);
    }
    // Whatever happened to the final body, the server answered.
    if (!http::isFollowedRedirect(outcome.status, outcome.location)) {
        co_return std::optional<std::string>();
    }
    co_return std::move(outcome.location);
}

base::Error tooManyRedirects(const std::string& op, const std::string& location) {
    return base::makeError(op + " " + base::quoteServerText(location) + ": stopped after 10 redirects");
}

// The requests of one probe, from `url` on through the redirects that it follows.
loop::Task<base::MaybeError> requestFollowing(Describer& describe, http::Url& url, const Settings& settings) {
    const Clock::time_point deadline = Clock::now() + timeLimit(settings.timeout);
    // Set while the Host header is not the URL's own authority.
    std::string hostOverride = settings.host;
    std::string referer;
    for (int requests = 1;; ++requests) {
        std::optional<std::string> location;
        auto answer = co_await request(describe, url, settings, hostOverride, referer, deadline);
        if (base::MaybeError err = std::move(answer).into(location)) {
            co_return err;
        }
        if (!location) {
            co_return std::nullopt;
        }
        if (base::MaybeError err = follow(describe, *location, url, hostOverride, referer)) {
            co_return err;
        }
        if (requests == maxRequests) {
            co_return tooManyRedirects(describe.op, *location);
        }
        describe.redirected = true;
    }
}

// A HEAD or GET request to port 80 of the address through the process-wide HTTP client.
loop::Task<base::MaybeError> CheckHTTP(const base::IpAddress& address, const Settings& settings) {
    const std::string op = methodName(settings.method);
    Describer describe{op};
    http::Url url;
    if (base::MaybeError err = probeUrl(address, settings, describe, url)) {
        co_return err;
    }
    co_return co_await requestFollowing(describe, url, settings);
}

}  // namespace

extern const ProbeType httpProbe;
const ProbeType httpProbe{"http", complete, CheckHTTP, http::prepare};

}  // namespace probes
