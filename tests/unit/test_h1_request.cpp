// The request writer: the bytes servers and proxies see, as tests/e2e/test_probe_http.py checks them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/h1_request.h"

namespace {

using http::H1RequestHead;
using http::ProxyCredentials;

const std::string agent = "User-Agent: tablewarden/1.1\r\n";
const std::string gzip = "Accept-Encoding: gzip\r\n";

struct Case {
    const char* what;
    H1RequestHead request;
    std::string bytes;
};

const Case cases[] = {
    {"HEAD", {true, "/", "127.0.8.1", "", std::nullopt}, "HEAD / HTTP/1.1\r\nHost: 127.0.8.1\r\n" + agent + "\r\n"},
    {"GET with a query",
     {false, "/status?x=1", "127.0.8.1", "", std::nullopt},
     "GET /status?x=1 HTTP/1.1\r\nHost: 127.0.8.1\r\n" + agent + gzip + "\r\n"},
    {"a Host with blanks goes as written",
     {false, "/?q", "name with blank:81", "", std::nullopt},
     "GET /?q HTTP/1.1\r\nHost: name with blank:81\r\n" + agent + gzip + "\r\n"},
    {"IPv6", {true, "/", "[::1]", "", std::nullopt}, "HEAD / HTTP/1.1\r\nHost: [::1]\r\n" + agent + "\r\n"},
    {"after a redirect",
     {false, "/next", "site.example", "http://127.0.8.21/", std::nullopt},
     "GET /next HTTP/1.1\r\nHost: site.example\r\n" + agent + "Referer: http://127.0.8.21/\r\n" + gzip + "\r\n"},
    {"through a proxy with credentials",
     {true, "http://192.0.2.10/", "192.0.2.10", "", ProxyCredentials{"user", "secret"}},
     "HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: 192.0.2.10\r\nProxy-Authorization: Basic dXNlcjpzZWNyZXQ=\r\n" + agent +
         "\r\n"},
    {"through a proxy without credentials",
     {true, "http://192.0.2.10/", "site.example", "", std::nullopt},
     "HEAD http://192.0.2.10/ HTTP/1.1\r\nHost: site.example\r\n" + agent + "\r\n"},
    {"every header at once",
     {false, "http://192.0.2.10/b", "192.0.2.10", "http://192.0.2.10/a", ProxyCredentials{"bob", "Qz#/?@: Wv"}},
     "GET http://192.0.2.10/b HTTP/1.1\r\nHost: 192.0.2.10\r\nProxy-Authorization: Basic Ym9iOlF6Iy8/QDogV3Y=\r\n" +
         agent + "Referer: http://192.0.2.10/a\r\n" + gzip + "\r\n"},
    {"non-ASCII Host",
     {true, "/", "caf\xc3\xa9.example", "", std::nullopt},
     "HEAD / HTTP/1.1\r\nHost: caf\xc3\xa9.example\r\n" + agent + "\r\n"},
};

TEST(H1Request, WritesTheBytesTheClientSentBefore) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        base::Result<std::string> written = http::writeH1Request(c.request);
        ASSERT_TRUE(written.ok()) << written.error().message;
        EXPECT_EQ(*written, c.bytes);
    }
    EXPECT_EQ(http::userAgent(), "tablewarden/1.1");
}

// Base64 of every length of credentials, padding included (RFC 4648, 10).
TEST(H1Request, CredentialsAreBase64OfUserColonPassword) {
    struct Credentials {
        const char* user;
        const char* password;
        const char* base64;
    };
    const Credentials all[] = {
        {"", "", "Og=="},
        {"f", "", "Zjo="},
        {"fo", "o", "Zm86bw=="},
        {"foo", "bar", "Zm9vOmJhcg=="},
        {"u", "\xff\xfe", "dTr//g=="},
        {"user", "p@ss", "dXNlcjpwQHNz"},
    };
    for (const Credentials& c : all) {
        SCOPED_TRACE(c.base64);
        H1RequestHead r{true, "/", "h", "", ProxyCredentials{c.user, c.password}};
        std::string expected = "HEAD / HTTP/1.1\r\nHost: h\r\nProxy-Authorization: Basic " + std::string(c.base64) +
                               "\r\n" + agent + "\r\n";
        EXPECT_EQ(*http::writeH1Request(r), expected);
    }
}

struct Refusal {
    const char* what;
    H1RequestHead request;
    const char* error;
};

// Nothing that could end a line, or split the request line, goes out.
const Refusal refusals[] = {
    {"empty target", {true, "", "h", "", std::nullopt}, "invalid request target"},
    {"blank in the target", {true, "/a b", "h", "", std::nullopt}, "invalid request target"},
    {"CR in the target", {true, "/a\rb", "h", "", std::nullopt}, "invalid request target"},
    {"LF in the Host", {true, "/", "a\nb", "", std::nullopt}, "invalid Host header"},
    {"tab in the Host", {true, "/", "\tname", "", std::nullopt}, "invalid Host header"},
    {"DEL in the Host", {true, "/", "name\x7f", "", std::nullopt}, "invalid Host header"},
    {"NUL in the Host", {true, "/", std::string_view("a\0b", 3), "", std::nullopt}, "invalid Host header"},
    {"CRLF in the Referer", {false, "/", "h", "http://x/\r\nX: 1", std::nullopt}, "invalid Referer header"},
};

TEST(H1Request, RefusesTextsThatCouldBreakTheRequest) {
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        base::Result<std::string> written = http::writeH1Request(c.request);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().message, c.error);
    }
}

TEST(H1Request, ConnectOpensATunnelAsTheClientDid) {
    EXPECT_EQ(*http::writeConnectRequest("127.0.0.2:4443", std::nullopt),
              "CONNECT 127.0.0.2:4443 HTTP/1.1\r\nHost: 127.0.0.2:4443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_EQ(*http::writeConnectRequest("[2001:db8::1]:443", ProxyCredentials{"u", "p"}),
              "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\nProxy-Authorization: Basic dTpw\r\n"
              "Proxy-Connection: Keep-Alive\r\n\r\n");
    EXPECT_FALSE(http::writeConnectRequest("a b:443", std::nullopt).ok());
    EXPECT_FALSE(http::writeConnectRequest("a\r\n:443", std::nullopt).ok());
}

}  // namespace
