/*
 * Parses URL text into its parts, resolves a reference against a base, and writes a URL back for a
 * request or for display. parseInto() cuts off the fragment, the scheme, the query and the
 * authority in that order, and what remains is the path; each cut hides its delimiters from the
 * next. Path, query and fragment are stored escaped, but the host is stored decoded and without
 * brackets, so authorityForm() must escape or bracket it again. User information is stored as
 * written, and only displayText() puts it out, with the password masked.
 */
#include "http/url.h"

#include <string>

#include "base/ip_literal.h"
#include "base/quote.h"
#include "base/text.h"

namespace http {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";

// These tests take unsigned char so that a byte above ASCII counts as 0x80 or more even where char
// is signed; hostAllows() depends on that.
bool isAlpha(unsigned char c) { return base::isAsciiLetter(static_cast<char>(c)); }
bool isDigit(unsigned char c) { return base::isDigit(static_cast<char>(c)); }
bool isHex(unsigned char c) { return base::isHexDigit(static_cast<char>(c)); }
bool isUnreserved(unsigned char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=': return true;
        default: return false;
    }
}
bool isPchar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }
bool pathAllows(unsigned char c) { return isPchar(c) || c == '/'; }
// Serves for the fragment too. A "?" may stay raw because only the first one in a URL starts the
// query; a "#" may not, since it would start a fragment when the text is read again.
bool queryAllows(unsigned char c) { return isPchar(c) || c == '/' || c == '?'; }
// There is no "@" here, unlike in isPchar(): takeUserinfo() splits at the last "@", so an earlier
// one lands in the user information and is refused unless it is written as "%40".
bool userinfoAllows(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
// Bytes above ASCII stay raw in a host name: they are an internationalised name's letters.
bool hostAllows(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c >= 0x80; }

// Both digits must lie inside the text: in "a%4" the "%" is at 1, and 1 + 2 < 3 is false, so it is
// no escape and nothing past the end is read.
bool isEscape(std::string_view text, size_t i) {
    return i + 2 < text.size() && text[i] == '%' && isHex(static_cast<unsigned char>(text[i + 1])) &&
           isHex(static_cast<unsigned char>(text[i + 2]));
}

// The first "%" that does not start a two-digit hexadecimal escape.
base::MaybeError checkEscapes(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && !isEscape(text, i)) {
            return base::makeError("invalid URL escape " + base::quoteText(text.substr(i, 3)));
        }
    }
    return std::nullopt;
}

// A host name may escape only bytes above ASCII (and "%" itself): an escaped ":", "/" or "@"
// would come back raw in the Host header and in the URL that is fetched, as another authority.
base::MaybeError checkHostEscapes(std::string_view host) {
    for (size_t i = 0; i < host.size(); ++i) {
        // checkEscapes() must have passed this text first, so that a digit is known to follow each
        // "%". A first digit below 8 means a byte below 0x80: "%3A" is refused, while "%C3"
        // passes.
        if (host[i] == '%' && base::hexDigitValue(host[i + 1]) < 8 && host.substr(i, 3) != "%25") {
            return base::makeError("invalid URL escape " + base::quoteText(host.substr(i, 3)));
        }
    }
    return std::nullopt;
}

// The high four bits come first, so a space (0x20) becomes "%20".
void appendEscaped(std::string& out, unsigned char c) {
    out += '%';
    out += hexDigits[c >> 4];
    out += hexDigits[c & 0xf];
}

// Escapes every byte the part may not hold raw. Valid escapes stay as written; a stray "%"
// (possible only in a query, the one part whose escapes are not checked) becomes "%25".
std::string escapePart(std::string_view text, bool (*allows)(unsigned char)) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (allows(c) || (c == '%' && isEscape(text, i))) {
            out += static_cast<char>(c);
        } else {
            appendEscaped(out, c);
        }
    }
    return out;
}

// The reasons below quote a piece of the URL, which may be a server's Location: cut short.
base::MaybeError parsePort(std::string_view text, Url& out) {
    // text is ":" and what follows it.
    std::string_view digits = text.substr(1);
    if (!base::allDigits(digits)) {
        return base::makeError("invalid port " + base::quoteServerText(text) + " after host");
    }
    size_t start = digits.find_first_not_of('0');
    // Leading zeros do not count towards the five digits, so "00080" passes and is stored as
    // written. The length is tested before std::stol(), which would throw on a number too large
    // for it: "123456" fails by length, "65536" by value. A port of zeros alone skips both tests.
    if (start != std::string_view::npos && (digits.size() - start > 5 || std::stol(std::string(digits)) > 65535)) {
        return base::makeError("invalid port " + base::quoteServerText(text) + " after host");
    }
    out.port = std::string(digits);
    return std::nullopt;
}

// Why `text` cannot stand as the `part` of an authority: a byte that `allows` refuses (other than
// the "%" of an escape), or a broken escape.
base::MaybeError checkCharacters(std::string_view text, bool (*allows)(unsigned char), const char* part) {
    for (unsigned char c : text) {
        if (!allows(c) && c != '%') {
            return base::makeError("invalid character " + base::quoteText(std::string(1, static_cast<char>(c))) +
                                   " in " + part);
        }
    }
    return checkEscapes(text);
}

// The user information before the last "@" of `authority` into `out`, taken off `authority`.
base::MaybeError takeUserinfo(std::string_view& authority, Url& out) {
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view userinfo = authority.substr(0, at);
    if (base::MaybeError err = checkCharacters(userinfo, userinfoAllows, "user information")) {
        return err;
    }
    // The flag is kept apart from the text because "@host" has user information that is empty, and
    // displayText() still writes its "@".
    out.hasUserinfo = true;
    out.userinfo = std::string(userinfo);
    authority.remove_prefix(at + 1);
    return std::nullopt;
}

// "[IPv6]" and an optional ":port" into `out`.
base::MaybeError parseBracketedHost(std::string_view authority, Url& out) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
        return base::makeError("missing \"]\" in host");
    }
    // For "[::1]:8080" the bracket closes at 4, so the inner text is "::1" and ":8080" is left for
    // parsePort().
    std::string_view inner = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
        if (after[0] != ':') {
            return base::makeError("invalid port " + base::quoteServerText(after) + " after host");
        }
        if (base::MaybeError err = parsePort(after, out)) {
            return err;
        }
    }
    if (inner.find(':') == std::string_view::npos || !base::isIPLiteral(inner)) {
        return base::makeError("invalid IPv6 address " + base::quoteServerText(authority.substr(0, close + 1)) +
                               " in host");
    }
    out.host = std::string(inner);
    return std::nullopt;
}

// A host name or IPv4 address and an optional ":port" into `out`.
base::MaybeError parseNamedHost(std::string_view authority, Url& out) {
    // Splitting at the last colon leaves any earlier one in the name, where hostAllows() refuses
    // it: "a:b:80" fails on the ":" in "a:b".
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        if (base::MaybeError err = parsePort(authority.substr(colon), out)) {
            return err;
        }
        authority = authority.substr(0, colon);
    }
    if (base::MaybeError err = checkCharacters(authority, hostAllows, "host name")) {
        return err;
    }
    if (base::MaybeError err = checkHostEscapes(authority)) {
        return err;
    }
    // Decoding comes last because the checks judge the escapes as written. A "%25" is stored as
    // "%", and authorityForm() turns it back into "%25".
    out.host = percentDecode(authority);
    return std::nullopt;
}

// The user information, host and port of `authority` into `out`, or why they cannot be.
base::MaybeError parseAuthority(std::string_view authority, Url& out) {
    out.hasAuthority = true;
    if (base::MaybeError err = takeUserinfo(authority, out)) {
        return err;
    }
    return authority.starts_with('[') ? parseBracketedHost(authority, out) : parseNamedHost(authority, out);
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDotSegments(std::string_view in) {
    std::string out;
    auto dropLastSegment = [&out] {
        // The slash goes together with its segment. With no slash left the whole output is
        // cleared, so surplus ".." segments stop at the root: "/../x" gives "/x".
        size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Each round shortens `in` or replaces it by "/", which the last branch then consumes. For
    // "/a/b/../c" the output grows to "/a/b", "/../c" cuts it back to "/a" and leaves "/c", and
    // the result is "/a/c".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);  // "/./" becomes "/"
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.remove_prefix(3);
            dropLastSegment();
        } else if (in == "/..") {
            in = "/";
            dropLastSegment();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts at 1 because a leading slash belongs to the segment being moved;
            // from 0 it would find that slash and move nothing, for ever.
            size_t end = in.find('/', 1);
            if (end == std::string_view::npos) {
                end = in.size();
            }
            out.append(in.substr(0, end));
            in.remove_prefix(end);
        }
    }
    return out;
}

// Replaces what follows the last slash of the base's path: "/a/b" with "c" gives "/a/c". A base
// with a host but no path gets a slash, or the host and the path would run together.
std::string mergePaths(const Url& base, const std::string& relative) {
    if (base.hasAuthority && base.path.empty()) {
        return "/" + relative;
    }
    size_t slash = base.path.rfind('/');
    return (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + relative;
}

}  // namespace

// Decodes in a single pass, so a decoded "%" never starts a new escape: "%2541" gives "%41", not
// "A". A "%" without two hexadecimal digits is copied as it is.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (isEscape(text, i)) {
            out += static_cast<char>(base::hexDigitValue(text[i + 1]) * 16 + base::hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// Parses into `out`, which holds whatever was read so far when it fails.
base::MaybeError parseInto(std::string_view text, Url& out) {
    // Covers the whole text before any part is cut off. A space is let through, to be escaped in a
    // path, query or fragment and refused in a host; an escaped "%0A" also passes here, but
    // checkHostEscapes() refuses it in a host.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return base::makeError("invalid control character in URL");
        }
    }
    std::string_view rest = text;
    // The fragment goes first because a "?", "/" or ":" behind the "#" is plain text and must not
    // steer the cuts below.
    if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (base::MaybeError err = checkEscapes(fragment)) {
            return err;
        }
        out.hasFragment = true;
        out.fragment = escapePart(fragment, queryAllows);
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with(':')) {
        return base::makeError("missing scheme");
    }
    if (!rest.empty() && isAlpha(static_cast<unsigned char>(rest[0]))) {
        size_t i = 1;
        while (i < rest.size() &&
               (isAlpha(static_cast<unsigned char>(rest[i])) || isDigit(static_cast<unsigned char>(rest[i])) ||
                rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
            ++i;
        }
        // Only a colon right after the scanned letters makes them a scheme; "example.com/x" stops
        // at the slash and stays whole. "localhost:8080" therefore reads as scheme "localhost"
        // with path "8080".
        if (i < rest.size() && rest[i] == ':') {
            for (size_t j = 0; j < i; ++j) {
                char c = rest[j];
                out.scheme += base::asciiLower(c);
            }
            rest.remove_prefix(i + 1);
        }
    }
    if (size_t question = rest.find('?'); question != std::string_view::npos) {
        out.hasQuery = true;
        out.query = escapePart(rest.substr(question + 1), queryAllows);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The slash stays with the path, so after an authority the path is either empty or starts
        // with "/".
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (base::MaybeError err = parseAuthority(authority, out)) {
            return err;
        }
    } else if (out.scheme.empty()) {
        // "a:b" would read as a scheme; a relative path must not look like one.
        std::string_view segment = rest.substr(0, rest.find('/'));
        if (segment.find(':') != std::string_view::npos) {
            return base::makeError("first path segment contains a colon");
        }
    }
    if (base::MaybeError err = checkEscapes(rest)) {
        return err;
    }
    out.path = escapePart(rest, pathAllows);
    return std::nullopt;
}

}  // namespace

base::Result<Url> parseUrl(std::string_view text) {
    Url url;
    // On failure the half-filled `url` is dropped, and the caller gets only the error.
    if (base::MaybeError err = parseInto(text, url)) {
        return *err;
    }
    return url;
}

Url resolveReference(const Url& base, const Url& ref) {
    Url target;
    if (!ref.scheme.empty()) {
        target = ref;
        target.path = removeDotSegments(ref.path);
        return target;
    }
    if (ref.hasAuthority) {
        target = ref;
        target.path = removeDotSegments(ref.path);
    } else {
        // A reference without an authority stays on the base's host and port and keeps its user
        // information too.
        target = base;
        target.hasFragment = false;
        target.fragment.clear();
        if (ref.path.empty()) {
            if (ref.hasQuery) {
                target.hasQuery = true;
                target.query = ref.query;
            }
        } else {
            target.path = removeDotSegments(ref.path.starts_with('/') ? ref.path : mergePaths(base, ref.path));
            target.hasQuery = ref.hasQuery;
            target.query = ref.query;
        }
    }
    // Needed when `target` was copied from `ref`, whose scheme is empty at this point.
    target.scheme = base.scheme;
    target.hasFragment = ref.hasFragment;
    target.fragment = ref.fragment;
    return target;
}

std::string authorityForm(std::string_view host) {
    // A colon can only mean an IPv6 address here when the host came from parseUrl():
    // parseNamedHost() refuses one in a name, raw or escaped.
    if (host.find(':') != std::string_view::npos) {
        return "[" + std::string(host) + "]";
    }
    // The host is held decoded: a "%" in it is a byte of the name, never the start of an escape.
    std::string out;
    out.reserve(host.size());
    for (char c : host) {
        auto byte = static_cast<unsigned char>(c);
        if (hostAllows(byte)) {
            out += c;
        } else {
            appendEscaped(out, byte);
        }
    }
    return out;
}

std::string authority(const Url& url) {
    std::string out = authorityForm(url.host);
    if (!url.port.empty()) {
        out += ":" + url.port;
    }
    return out;
}

std::string requestTarget(const Url& url) {
    std::string out = url.path.empty() ? "/" : url.path;
    // The flag decides, not the text, so "/x?" keeps its "?" although the query is empty.
    if (url.hasQuery) {
        out += "?" + url.query;
    }
    return out;
}

// Leaves out the user information and the fragment.
std::string wireText(const Url& url) { return url.scheme + "://" + authority(url) + requestTarget(url); }

std::string displayText(const Url& url) {
    std::string out;
    if (!url.scheme.empty()) {
        out += url.scheme + ":";
    }
    if (url.hasAuthority) {
        out += "//";
        if (url.hasUserinfo) {
            out += maskPassword(url.userinfo) + "@";
        }
        out += authority(url);
    }
    out += url.path;
    if (url.hasQuery) {
        out += "?" + url.query;
    }
    if (url.hasFragment) {
        out += "#" + url.fragment;
    }
    return out;
}

std::string maskPassword(std::string_view userinfo) {
    // The first colon ends the user name, so "u:a:b" becomes "u:xxxxx". The mask has a fixed
    // length and does not show how long the password is, or that it is empty.
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        return std::string(userinfo);
    }
    return std::string(userinfo.substr(0, colon)) + ":xxxxx";
}

// Gives the port in one spelling: "00080" becomes "80" and "000" becomes "0". An absent or empty
// port takes the scheme's default, where any scheme other than "https" counts as 80.
std::string effectivePort(const Url& url) {
    size_t start = url.port.find_first_not_of('0');
    if (start != std::string::npos) {
        return url.port.substr(start);
    }
    if (!url.port.empty()) {
        return "0";
    }
    return url.scheme == "https" ? "443" : "80";
}

}  // namespace http
