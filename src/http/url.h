#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// A URL or a relative reference, split into its parts. Path, query and user information keep
// their escaped form (anything the URL syntax does not allow raw is escaped while parsing);
// the host is unescaped, and an IPv6 host has no brackets.
struct Url {
    std::string scheme;  // lower case; empty for a relative reference
    bool hasAuthority = false;
    bool hasUserinfo = false;
    std::string userinfo;
    std::string host;
    std::string port;  // decimal digits as written, empty when not given
    std::string path;
    bool hasQuery = false;
    std::string query;
    bool hasFragment = false;
    std::string fragment;
};

// Parses a URL or a relative reference. The error carries the reason alone, such as
// `invalid URL escape "%zz"`; callers put the text that failed in front of it.
base::Result<Url> parseUrl(std::string_view text);

// The target URL of `ref` taken relative to `base`, with dot segments removed (RFC 3986, 5.2).
Url resolveReference(const Url& base, const Url& ref);

// An address as it stands in the authority of a URL: IPv6 in square brackets.
std::string authorityForm(std::string_view host);

// Host in authority form and the port when one was written: the default Host header.
std::string authority(const Url& url);

// Path and query as they go on the request line: "/" for an empty path, never a fragment.
std::string requestTarget(const Url& url);

// Scheme, authority and request target, without user information or fragment: the URL that
// is fetched, sent to a proxy, and named in a Referer header.
std::string wireText(const Url& url);

// The whole URL for messages, a password in the user information replaced by "xxxxx".
std::string displayText(const Url& url);

// "user:password" becomes "user:xxxxx"; user information without a password stays.
std::string maskPassword(std::string_view userinfo);

// Replaces each valid %XX escape by its byte.
std::string percentDecode(std::string_view text);

// The port a request to this URL goes to: the written one, else the scheme's default.
std::string effectivePort(const Url& url);

}  // namespace http
