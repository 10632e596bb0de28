#include "http/failure.h"

#include <curl/curl.h>

#include "base/errno_text.h"

namespace http {

namespace {

constexpr const char* deadlineExceeded = "context deadline exceeded (client timeout exceeded while awaiting headers)";

// libcurl's own descriptions are single lines as a rule; this makes sure of it, and keeps a
// proxy password out of them whatever they quote.
std::string oneLine(std::string text, const std::string& secret) {
    if (!secret.empty()) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
            text.replace(at, secret.size(), "xxxxx");
        }
    }
    for (char& c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            c = ' ';
        }
    }
    size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text.empty() ? "request failed" : text;
}

}  // namespace

std::string describeFailure(const RequestResult& o, const FailureContext& context) {
    bool proxied = context.route != nullptr && !context.route->direct;
    std::string dialPrefix = proxied ? "proxyconnect tcp: " : "";
    std::string endpoint = proxied ? context.route->endpoint : context.endpoint;
    std::string secret = proxied ? context.route->password : "";
    switch (o.code) {
        case CURLE_OPERATION_TIMEDOUT:
            if (o.tlsHandshakeTimeout) {
                return "TLS handshake timeout";
            }
            if (!context.deadlinePassed && !o.connected) {
                // The 30 s limit of a connect, which ends before the probe's own deadline.
                return dialPrefix + "dial tcp " + endpoint + ": i/o timeout";
            }
            return deadlineExceeded;
        case CURLE_COULDNT_CONNECT:
            if (o.osErrno != 0) {
                return dialPrefix + "dial tcp " + endpoint +
                       ": connect: " + base::errnoText(static_cast<int>(o.osErrno));
            }
            break;
        case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + context.host + ": no such host";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxyconnect tcp: dial tcp: lookup " + (proxied ? context.route->host : std::string("proxy")) +
                   ": no such host";
        case CURLE_GOT_NOTHING: return o.responseStarted ? "unexpected EOF" : "EOF";
        case CURLE_OK:  // the connection ended inside the response headers
            if (o.responseStarted) {
                return "unexpected EOF";
            }
            break;
        case CURLE_SEND_ERROR:
            if (o.osErrno != 0) {
                return "write: " + base::errnoText(static_cast<int>(o.osErrno));
            }
            break;
        case CURLE_RECV_ERROR:
            if (o.osErrno != 0) {
                return "read: " + base::errnoText(static_cast<int>(o.osErrno));
            }
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:  // schemes are checked before; this is a reply of HTTP/0.9 or worse
            return "malformed HTTP response";
        default: break;
    }
    return oneLine(o.errorText, secret);
}

}  // namespace http
