#include "http/request_setup.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/text.h"
#include "http/authorities.h"
#include "http/resend_guard.h"
#include "loop/clock.h"

namespace http {

namespace {

using loop::Clock;

constexpr long idleSeconds = 90;
constexpr long receiveBufferSize = 1024;
constexpr auto connectLimit = std::chrono::seconds(30);
constexpr size_t redirectBodyLimit = 2048;

// Empty values take out headers that libcurl would add of its own accord.
char noAccept[] = "Accept:";
char noProxyConnection[] = "Proxy-Connection:";

std::string_view trimmed(std::string_view text) { return base::trim(text, " \t\r\n"); }

// Follows the response headers: the status, the first Location, and whether the headers of a
// final response (not 1xx) are complete.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    std::string_view line(data, bytes);
    t->outcome.responseStarted = true;
    if (t->outcome.headersComplete) {
        return bytes;  // trailers
    }
    if (line.starts_with("HTTP/")) {
        size_t blank = line.find(' ');
        long status = 0;
        for (size_t i = blank + 1; blank != std::string_view::npos && i < line.size() && i < blank + 4; ++i) {
            if (line[i] < '0' || line[i] > '9') {
                break;
            }
            status = status * 10 + (line[i] - '0');
        }
        t->response.currentStatus = status;
        t->response.currentLocation.reset();
    } else if (trimmed(line).empty()) {
        if (t->response.currentStatus >= 200) {
            t->outcome.headersComplete = true;
            t->outcome.status = t->response.currentStatus;
            t->outcome.location = t->response.currentLocation;
        }
        t->response.currentStatus = 0;
    } else if (base::startsWithNoCase(line, "location:") && !t->response.currentLocation) {
        t->response.currentLocation = std::string(trimmed(line.substr(9)));
    }
    return bytes;
}

// Bodies are read to their end and dropped; a redirect's body only while it is short, so that a
// long one closes its connection instead of being read.
size_t onBody(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (isFollowedRedirect(t->outcome.status, t->outcome.location)) {
        t->response.redirectBody += bytes;
        if (t->response.redirectBody > redirectBodyLimit) {
            return 0;
        }
    }
    return bytes;
}

// libcurl takes 0 for no limit at all: a limit that has run out is one millisecond.
long limitMilliseconds(Clock::time_point deadline, Clock::time_point now) {
    return std::max(1L, static_cast<long>(base::millisecondsUntil(deadline, now)));
}

}  // namespace

void readAuthorities() { trustedStore(); }

base::MaybeError setUpRequest(CURL* easy, Transfer& t, Clock::time_point now) {
    const Request& r = t.request;
    // libcurl only reads the list, so its links can point into the request itself.
    std::vector<curl_slist>& links = t.headerList;
    links.reserve(r.headers.size() + 2);
    for (const std::string& header : r.headers) {
        links.push_back(curl_slist{const_cast<char*>(header.c_str()), nullptr});
    }
    links.push_back(curl_slist{noAccept, nullptr});
    links.push_back(curl_slist{noProxyConnection, nullptr});
    for (size_t i = 0; i + 1 < links.size(); ++i) {
        links[i].next = &links[i + 1];
    }
    curl_slist* list = links.data();

    curl_easy_setopt(easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (r.proxy.empty()) {
        curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, r.target.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    if (r.head) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, r.https ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // Set every time: "" keeps libcurl from reading proxy variables of its own, and an empty
    // exemption list keeps it from reading no_proxy and overriding the route chosen here.
    curl_easy_setopt(easy, CURLOPT_PROXY, r.proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    base::MaybeError untrusted;
    if (r.https || r.proxy.starts_with("https:")) {
        // Loaded and parsed once, shared by every handshake; libcurl reads no file of its own.
        untrusted = applyAuthorities(easy, trustedStore());
    }
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMilliseconds(r.deadline, now));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMilliseconds(std::min(r.deadline, now + connectLimit), now));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idleSeconds);
    // libcurl files even a literal address in its name cache and walks the whole cache at
    // every request; thousands of addresses made each request cost thousands of steps.
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, t.freshConnection ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);
    // A probe keeps no body; libcurl's smallest receive buffer keeps thousands of requests
    // under way at once (every checker starts together) from costing 16 KiB each.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    return untrusted;
}

}  // namespace http
