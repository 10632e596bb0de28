#include <gtest/gtest.h>

#include "base/quote.h"
#include "http/url.h"

namespace {

struct ParseCase {
    const char* text;
    const char* host;
    const char* port;
    const char* target;
    const char* wire;
    const char* display;
};

const ParseCase parseCases[] = {
    {"http://192.0.2.10/", "192.0.2.10", "", "/", "http://192.0.2.10/", "http://192.0.2.10/"},
    {"http://[2001:db8::1]/status", "2001:db8::1", "", "/status", "http://[2001:db8::1]/status",
     "http://[2001:db8::1]/status"},
    {"http://[::1]:8080/", "::1", "8080", "/", "http://[::1]:8080/", "http://[::1]:8080/"},
    // A Uri that does not start with "/" runs into the authority.
    {"http://192.0.2.10:8080/", "192.0.2.10", "8080", "/", "http://192.0.2.10:8080/", "http://192.0.2.10:8080/"},
    {"http://192.0.2.10health", "192.0.2.10health", "", "/", "http://192.0.2.10health/", "http://192.0.2.10health"},
    {"http://192.0.2.10?x", "192.0.2.10", "", "/?x", "http://192.0.2.10/?x", "http://192.0.2.10?x"},
    {"http://192.0.2.10@198.51.100.7/", "198.51.100.7", "", "/", "http://198.51.100.7/",
     "http://192.0.2.10@198.51.100.7/"},
    {"HTTP://192.0.2.10/", "192.0.2.10", "", "/", "http://192.0.2.10/", "http://192.0.2.10/"},
    // Escaped where the syntax requires it; valid escapes and dot segments stay as written.
    {"http://192.0.2.10/a b/c\"d", "192.0.2.10", "", "/a%20b/c%22d", "http://192.0.2.10/a%20b/c%22d",
     "http://192.0.2.10/a%20b/c%22d"},
    {"http://192.0.2.10/%7e/./../x;p=1", "192.0.2.10", "", "/%7e/./../x;p=1", "http://192.0.2.10/%7e/./../x;p=1",
     "http://192.0.2.10/%7e/./../x;p=1"},
    {"http://192.0.2.10/\xc3\xbc?q r&%zz", "192.0.2.10", "", "/%C3%BC?q%20r&%25zz",
     "http://192.0.2.10/%C3%BC?q%20r&%25zz", "http://192.0.2.10/%C3%BC?q%20r&%25zz"},
    {"http://192.0.2.10/p?#frag", "192.0.2.10", "", "/p?", "http://192.0.2.10/p?", "http://192.0.2.10/p?#frag"},
    {"http://user:secret@192.0.2.10:81/", "192.0.2.10", "81", "/", "http://192.0.2.10:81/",
     "http://user:xxxxx@192.0.2.10:81/"},
};

struct FaultCase {
    const char* text;
    const char* reason;
};

const FaultCase faultCases[] = {
    {"http://192.0.2.10/%zz", "invalid URL escape \"%zz\""},
    {"http://192.0.2.10/a%4", "invalid URL escape \"%4\""},
    {"http://192.0.2.10/#%g1", "invalid URL escape \"%g1\""},
    {"http://192.0.2.10:x/", "invalid port \":x\" after host"},
    {"http://192.0.2.10:65536/", "invalid port \":65536\" after host"},
    {"http://[2001:db8::1]x/", "invalid port \"x\" after host"},
    {"http://[2001:db8::1/", "missing \"]\" in host"},
    {"http://[192.0.2.10]/", "invalid IPv6 address \"[192.0.2.10]\" in host"},
    {"http://192.0.2.10 /", "invalid character \" \" in host name"},
    {"http://a<b/", "invalid character \"<\" in host name"},
    {"http://192.0.2.10/a\tb", "invalid control character in URL"},
    {"http://192.0.2.10/\x7f", "invalid control character in URL"},
    {":8080/", "missing scheme"},
    {"1a:b/c", "first path segment contains a colon"},
};

TEST(Url, ParsesAndRendersItsParts) {
    for (const ParseCase& c : parseCases) {
        SCOPED_TRACE(c.text);
        http::Url url;
        base::MaybeError err = http::parseUrl(c.text).into(url);
        ASSERT_FALSE(err.has_value()) << err->message;
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(http::requestTarget(url), c.target);
        EXPECT_EQ(http::wireText(url), c.wire);
        EXPECT_EQ(http::displayText(url), c.display);
    }
}

TEST(Url, RefusesWhatItCannotSendWithAReason) {
    for (const FaultCase& c : faultCases) {
        http::Url url;
        base::MaybeError err = http::parseUrl(c.text).into(url);
        ASSERT_TRUE(err.has_value()) << c.text;
        EXPECT_EQ(err->message, c.reason) << c.text;
    }
}

struct ResolveCase {
    const char* reference;
    const char* target;
};

// The reference resolution examples of RFC 3986, section 5.4, and a few of our own.
const ResolveCase resolveCases[] = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"https://[2001:db8::1]:8443/x/../y", "https://[2001:db8::1]:8443/y"},
    {"//198.51.100.7:81", "http://198.51.100.7:81"},
    {"next page", "http://a/b/c/next%20page"},
};

TEST(Url, ResolvesReferencesAgainstTheCurrentUrl) {
    http::Url base;
    ASSERT_FALSE(http::parseUrl("http://a/b/c/d;p?q").into(base).has_value());
    for (const ResolveCase& c : resolveCases) {
        SCOPED_TRACE(c.reference);
        http::Url reference;
        ASSERT_FALSE(http::parseUrl(c.reference).into(reference).has_value());
        EXPECT_EQ(http::displayText(http::resolveReference(base, reference)), c.target);
    }
}

TEST(Url, AddressesInAuthorityFormAndDefaultPorts) {
    EXPECT_EQ(http::authorityForm("192.0.2.10"), "192.0.2.10");
    EXPECT_EQ(http::authorityForm("2001:db8::1"), "[2001:db8::1]");
    http::Url url;
    ASSERT_FALSE(http::parseUrl("https://[::1]/").into(url).has_value());
    EXPECT_EQ(http::effectivePort(url), "443");
    EXPECT_EQ(http::authority(url), "[::1]");
    ASSERT_FALSE(http::parseUrl("http://192.0.2.10:0080/").into(url).has_value());
    EXPECT_EQ(http::effectivePort(url), "80");
}

struct QuoteCase {
    const char* text;
    const char* quoted;
};

const QuoteCase quoteCases[] = {
    {"http://192.0.2.10/", "\"http://192.0.2.10/\""},
    {"a\"b\\c", "\"a\\\"b\\\\c\""},
    {"\r\n\t\x01\x7f", "\"\\r\\n\\t\\x01\\x7f\""},
    {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"\xff\xc3", "\"\\xff\\xc3\""},
    {"\xc2\x85", "\"\\u0085\""},
    // Format and direction characters from a server would reorder or hide what the log shows.
    {"/\xe2\x80\xaetxt.exe", "\"/\\u202etxt.exe\""},
    {"a\xe2\x80\x8b"
     "b\xef\xbb\xbf\xe2\x81\xa6",
     "\"a\\u200bb\\ufeff\\u2066\""},
};

TEST(Quote, EscapesWhatWouldBreakTheLine) {
    for (const QuoteCase& c : quoteCases) {
        EXPECT_EQ(base::quoteText(c.text), c.quoted) << c.text;
    }
}

}  // namespace
