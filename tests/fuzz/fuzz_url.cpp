// Any bytes as a URL and as a Location to follow from it: parsing ends with a URL or a
// one-line reason, and whatever is parsed or resolved renders as request lines, Host and
// Referer headers that cannot be split, and as URLs that parse back to the same thing.
//
// Input: BASE "\n" LOCATION, or LOCATION alone (resolved against a probe's own URL).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_check.h"
#include "http/url.h"

namespace {

void requireSameUrl(const http::Url& a, const http::Url& b) {
    FUZZ_REQUIRE(a.scheme == b.scheme, "round trip keeps the scheme");
    FUZZ_REQUIRE(a.host == b.host, "round trip keeps the host");
    FUZZ_REQUIRE(http::effectivePort(a) == http::effectivePort(b), "round trip keeps the port");
    FUZZ_REQUIRE(http::requestTarget(a) == http::requestTarget(b), "round trip keeps the target");
}

// What the HTTP probe sends for a URL it fetches.
void requireSendable(const http::Url& url) {
    std::string wire = http::wireText(url);
    std::string target = http::requestTarget(url);
    std::string host = http::authority(url);
    FUZZ_REQUIRE(fuzz::isOneLine(wire), "the fetched URL has no control character");
    FUZZ_REQUIRE(fuzz::isOneLine(target) && target.find(' ') == std::string::npos, "one request line");
    FUZZ_REQUIRE(fuzz::isOneLine(host) && host.find(' ') == std::string::npos, "one Host header");
    FUZZ_REQUIRE(fuzz::isOneLine(http::displayText(url)), "one line in messages");
    if (url.hasAuthority) {
        FUZZ_REQUIRE(target.starts_with('/'), "a target below an authority starts with /");
    }
    http::Url again;
    base::MaybeError err = http::parseUrl(wire).into(again);
    FUZZ_REQUIRE(!err.has_value(), "the fetched URL parses again");
    requireSameUrl(url, again);
}

void requireUsable(const http::Url& url) {
    if ((url.scheme == "http" || url.scheme == "https") && !url.host.empty()) {
        requireSendable(url);
    } else {
        FUZZ_REQUIRE(fuzz::isOneLine(http::displayText(url)), "one line in messages");
    }
}

bool parse(std::string_view text, http::Url& url) {
    base::MaybeError err = http::parseUrl(text).into(url);
    if (err) {
        FUZZ_REQUIRE(fuzz::isOneLine(err->message) && !err->message.empty(), "a one-line reason");
        FUZZ_REQUIRE(fuzz::isOneLine(base::quoteText(text)), "the quoted text is one line");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view baseText = "http://192.0.2.10/a/b?c";
    std::string_view location = input;
    if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
        baseText = input.substr(0, newline);
        location = input.substr(newline + 1);
    }
    http::Url base;
    if (!parse(baseText, base)) {
        return 0;
    }
    requireUsable(base);
    http::Url reference;
    if (!parse(location, reference)) {
        return 0;
    }
    requireUsable(reference);
    requireUsable(http::resolveReference(base, reference));
    return 0;
}
