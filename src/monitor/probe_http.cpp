#include <algorithm>
#include <chrono>

#include "config/ip_literal.h"
#include "monitor/http_client.h"
#include "monitor/http_failure.h"
#include "monitor/http_quote.h"
#include "monitor/probes.h"
#include "monitor/proxy.h"
#include "monitor/url.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* userAgent = "User-Agent: tablewarden/1.1";
constexpr int maxRequests = 10;
// A negative Timeout sets no limit of its own; the probe must still end, and the checker with it.
constexpr auto unlimitedTimeoutBound = std::chrono::seconds(30);
// Keeps deadline arithmetic far from the clock's range for absurdly large values.
constexpr std::int64_t longestTimeout = 10LL * 365 * 24 * 3600;
// libcurl reports a passed deadline a moment after it, never before; a little slack separates
// that from the 30 s connect limit running out.
constexpr auto deadlineSlack = std::chrono::milliseconds(50);

// "HEAD" -> "Head", as messages name the method.
std::string methodName(const std::string& method) {
    std::string out = method;
    for (size_t i = 0; i < out.size(); ++i) {
        char c = out[i];
        if (i == 0 && c >= 'a' && c <= 'z') {
            out[i] = static_cast<char>(c - 'a' + 'A');
        } else if (i > 0 && c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c - 'A' + 'a');
        }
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

Clock::duration timeLimit(std::int64_t timeout) {
    if (timeout <= 0) {
        return unlimitedTimeoutBound;
    }
    return std::chrono::seconds(std::min(timeout, longestTimeout));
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

}  // namespace

MaybeError CheckHTTP(const std::string& host, const config::Check& check) {
    std::string text = "http://" + http::authorityForm(host) + check.Uri;
    http::Url url;
    if (MaybeError err = http::parseUrl(text, url)) {
        return makeError("parse " + http::quoted(text) + ": " + err->message);
    }
    std::string op = methodName(check.Method);
    bool redirected = false;  // the URL came from a server's Location
    auto failure = [&op, &redirected](const http::Url& failed, const std::string& cause) {
        std::string shown = http::displayText(failed);
        return makeError(op + " " + (redirected ? http::quotedServerText(shown) : http::quoted(shown)) + ": " +
                         cause);
    };
    // The probe's own URL names an address; anything else came from a Uri that ran into the
    // authority, and is not looked up.
    if (!config::isIPLiteral(url.host)) {
        return failure(url, "dial tcp: lookup " + http::authorityForm(url.host) + ": no such host");
    }
    if (hasControlCharacter(check.Host)) {
        return failure(url, "invalid Host header");
    }

    const Clock::time_point deadline = Clock::now() + timeLimit(check.Timeout);
    // Set while the Host header is not the URL's own authority.
    std::string hostOverride = check.Host;
    std::string referer;
    for (int requests = 1;; ++requests) {
        if (url.scheme != "http" && url.scheme != "https") {
            return failure(url, "unsupported protocol scheme " + http::quoted(url.scheme));
        }
        if (url.host.empty()) {
            return failure(url, "no host in request URL");
        }
        http::ProxyRoute route;
        if (MaybeError err = http::proxySettings().route(url, route)) {
            return failure(url, err->message);
        }
        std::string hostHeader = hostOverride.empty() ? http::authority(url) : hostOverride;
        http::Outcome outcome =
            http::perform(buildRequest(url, route, check.Method, hostHeader, referer, deadline));
        if (!outcome.headersComplete) {
            http::FailureContext context;
            context.host = http::authorityForm(url.host);
            context.endpoint = http::authorityForm(url.host) + ":" + http::effectivePort(url);
            context.route = &route;
            context.deadlinePassed = Clock::now() + deadlineSlack >= deadline;
            return failure(url, http::describeFailure(outcome, context));
        }
        // Whatever happened to the final body, the server answered.
        if (!http::isFollowedRedirect(outcome.status, outcome.location)) {
            return std::nullopt;
        }

        const std::string& location = *outcome.location;
        http::Url reference;
        if (MaybeError err = http::parseUrl(location, reference)) {
            return failure(url,
                           "failed to parse Location header " + http::quotedServerText(location) + ": " + err->message);
        }
        // A relative location stays with the configured Host; an absolute one names its own.
        if (hostOverride == http::authority(url) || !reference.scheme.empty()) {
            hostOverride.clear();
        }
        http::Url next = http::resolveReference(url, reference);
        referer = url.scheme == "https" && next.scheme == "http" ? "" : http::wireText(url);
        if (requests == maxRequests) {
            return makeError(op + " " + http::quotedServerText(location) + ": stopped after 10 redirects");
        }
        url = next;
        redirected = true;
    }
}
