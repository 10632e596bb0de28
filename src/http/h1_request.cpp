/*
 * Builds the text of a HEAD or GET request and of the CONNECT request that opens a proxy tunnel.
 * Both builders check the caller's texts first and return an error before any output exists, so a
 * failed call yields no partial request. They then reserve the computed length and append line by
 * line through the shared helpers. Credentials skip the check because Base64 turns whatever bytes
 * they hold into characters that cannot end a line.
 */
#include "http/h1_request.h"

#include <cstdint>

namespace http {

namespace {

// The client's name and the protocol it speaks, HTTP/1.1: fixed, whatever the package's version.
constexpr std::string_view agent = "tablewarden/1.1";
constexpr std::string_view crlf = "\r\n";

// The cast matters where char is signed: a byte from 0x80 up would be negative there and count as
// below 0x20. With it, non-ASCII bytes pass.
bool isControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// A header value may hold blanks but nothing that ends or splits its line.
bool fitsHeader(std::string_view value) {
    for (char c : value) {
        if (isControl(c)) {
            return false;
        }
    }
    return true;
}

// A request-line word: no blank either, or the line would read as more words.
bool fitsRequestLine(std::string_view word) { return !word.empty() && fitsHeader(word) && word.find(' ') == word.npos; }

// Rounds up to whole groups of three bytes, four characters a group: 3 bytes give 4, 4 bytes give
// (4 + 2) / 3 * 4 = 8, padding included.
size_t base64Length(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Standard Base64 with "=" padding (RFC 4648, 4), appended to `out`.
void appendBase64(std::string& out, std::string_view a, std::string_view b, std::string_view c) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The group carries over from one part to the next, so the three parts encode as one joined
    // string without building it: "a", ":" and "b" give "YTpi".
    std::uint32_t group = 0;
    int held = 0;
    auto take = [&](std::string_view part) {
        for (char ch : part) {
            group = (group << 8) | static_cast<unsigned char>(ch);
            if (++held == 3) {
                out.push_back(alphabet[(group >> 18) & 63]);
                out.push_back(alphabet[(group >> 12) & 63]);
                out.push_back(alphabet[(group >> 6) & 63]);
                out.push_back(alphabet[group & 63]);
                group = 0;
                held = 0;
            }
        }
    };
    take(a);
    take(b);
    take(c);
    // One or two bytes left over are padded with zero bits to whole 6-bit units, then with "=" to
    // four characters: "a:" gives "YTo=".
    if (held == 1) {
        out.push_back(alphabet[(group >> 2) & 63]);
        out.push_back(alphabet[(group << 4) & 63]);
        out.append("==");
    } else if (held == 2) {
        out.push_back(alphabet[(group >> 10) & 63]);
        out.push_back(alphabet[(group >> 4) & 63]);
        out.push_back(alphabet[(group << 2) & 63]);
        out.push_back('=');
    }
}

constexpr std::string_view proxyAuthorization = "Proxy-Authorization: Basic ";

// Must match what appendCredentials writes: the 1 is the colon between user and password, the 2
// the line end. Without credentials both add nothing.
size_t credentialsLength(const std::optional<ProxyCredentials>& c) {
    return c ? proxyAuthorization.size() + base64Length(c->user.size() + 1 + c->password.size()) + 2 : 0;
}

void appendCredentials(std::string& out, const std::optional<ProxyCredentials>& c) {
    if (c) {
        out.append(proxyAuthorization);
        appendBase64(out, c->user, ":", c->password);
        out.append(crlf);
    }
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append(crlf);
}

}  // namespace

std::string_view userAgent() { return agent; }

base::Result<std::string> writeH1Request(const H1RequestHead& r) {
    if (!fitsRequestLine(r.target)) {
        return base::makeError("invalid request target");
    }
    if (!fitsHeader(r.host)) {
        return base::makeError("invalid Host header");
    }
    if (!fitsHeader(r.referer)) {
        return base::makeError("invalid Referer header");
    }
    std::string_view method = r.head ? "HEAD" : "GET";
    std::string_view gzip = "Accept-Encoding: gzip\r\n";
    // The sum follows the appends below term by term: 11 is " HTTP/1.1" with its line end, 6
    // "Host: ", 12 "User-Agent: ", 9 "Referer: ", and the last 2 the empty line. It sizes the
    // reservation, so change it together with the lines.
    size_t length = method.size() + 1 + r.target.size() + 11 + 6 + r.host.size() + 2 +
                    credentialsLength(r.proxyCredentials) + 12 + agent.size() + 2 +
                    (r.referer.empty() ? 0 : 9 + r.referer.size() + 2) + (r.head ? 0 : gzip.size()) + 2;
    std::string out;
    out.reserve(length);
    out.append(method);
    out.push_back(' ');
    out.append(r.target);
    out.append(" HTTP/1.1\r\n");
    appendHeader(out, "Host", r.host);
    // The credentials go right after Host, where proxies have always found them.
    appendCredentials(out, r.proxyCredentials);
    appendHeader(out, "User-Agent", agent);
    if (!r.referer.empty()) {
        appendHeader(out, "Referer", r.referer);
    }
    if (!r.head) {
        out.append(gzip);
    }
    out.append(crlf);
    return out;
}

base::Result<std::string> writeConnectRequest(std::string_view authority,
                                              const std::optional<ProxyCredentials>& proxyCredentials) {
    if (!fitsRequestLine(authority)) {
        return base::makeError("invalid proxy tunnel authority");
    }
    std::string out;
    // 8 is "CONNECT ", 30 the Proxy-Connection line with its line end, and the last 2 the empty
    // line. The authority counts twice, for the request line and for Host.
    out.reserve(8 + authority.size() + 11 + 6 + authority.size() + 2 + credentialsLength(proxyCredentials) + 30 + 2);
    out.append("CONNECT ");
    out.append(authority);
    out.append(" HTTP/1.1\r\n");
    appendHeader(out, "Host", authority);
    appendCredentials(out, proxyCredentials);
    out.append("Proxy-Connection: Keep-Alive\r\n\r\n");
    return out;
}

}  // namespace http
