#include <gtest/gtest.h>

#include "http/proxy.h"

namespace {

struct RouteCase {
    const char* httpProxy;
    const char* httpsProxy;
    const char* noProxy;
    const char* url;
    const char* proxyUrl;  // "" for a direct request
    const char* endpoint;
};

const RouteCase routeCases[] = {
    {"http://127.0.8.9:3128", "", "", "http://192.0.2.10/", "http://127.0.8.9:3128", "127.0.8.9:3128"},
    // Without a scheme a proxy is an HTTP proxy; every scheme has its default port.
    {"127.0.8.9:3128", "", "", "http://192.0.2.10/", "http://127.0.8.9:3128", "127.0.8.9:3128"},
    {"proxy.example", "", "", "http://192.0.2.10/", "http://proxy.example:80", "proxy.example:80"},
    {"socks5://[2001:db8::9]", "", "", "http://192.0.2.10/", "socks5://[2001:db8::9]:1080", "[2001:db8::9]:1080"},
    {"", "https://proxy.example", "", "https://192.0.2.10/", "https://proxy.example:443", "proxy.example:443"},
    {"http://user:p%40ss@127.0.8.9:3128/", "", "", "http://192.0.2.10/", "http://user:p%40ss@127.0.8.9:3128",
     "127.0.8.9:3128"},
    // Each scheme has its own variable.
    {"http://127.0.8.9:3128", "", "", "https://192.0.2.10/", "", ""},
    {"", "http://127.0.8.9:3128", "", "http://192.0.2.10/", "", ""},
    // Loopback and localhost go direct whatever the settings say.
    {"http://127.0.8.9:3128", "", "", "http://127.0.0.1/", "", ""},
    {"http://127.0.8.9:3128", "", "", "http://127.255.0.9:8080/", "", ""},
    {"http://127.0.8.9:3128", "", "", "http://[::1]/", "", ""},
    {"http://127.0.8.9:3128", "", "", "http://LocalHost/", "", ""},
    {"http://127.0.8.9:3128", "", "192.0.2.0/24", "http://192.0.2.10/", "", ""},
    {"http://127.0.8.9:3128", "", "198.51.100.7", "http://192.0.2.10/", "http://127.0.8.9:3128", "127.0.8.9:3128"},
};

TEST(Proxy, ChoosesTheRouteOfEachUrl) {
    for (const RouteCase& c : routeCases) {
        SCOPED_TRACE(std::string(c.httpProxy) + " " + c.httpsProxy + " " + c.noProxy + " " + c.url);
        http::ProxySettings settings(c.httpProxy, c.httpsProxy, c.noProxy);
        http::Url url;
        ASSERT_FALSE(http::parseUrl(c.url).into(url).has_value());
        http::ProxyRoute route;
        base::MaybeError err = settings.route(url).into(route);
        ASSERT_FALSE(err.has_value()) << err->message;
        EXPECT_EQ(route.direct, *c.proxyUrl == '\0');
        EXPECT_EQ(route.url, c.proxyUrl);
        EXPECT_EQ(route.endpoint, c.endpoint);
    }
}

TEST(Proxy, KeepsThePasswordForScrubbingAndOutOfMessages) {
    http::Url url;
    ASSERT_FALSE(http::parseUrl("http://192.0.2.10/").into(url).has_value());
    http::ProxyRoute route;

    http::ProxySettings good("http://user:p%40ss@127.0.8.9:3128", "", "");
    ASSERT_FALSE(good.route(url).into(route).has_value());
    EXPECT_EQ(route.password, "p@ss");

    struct Case {
        const char* proxy;
        const char* message;
    };
    const Case cases[] = {
        {"ftp://user:secret@127.0.8.9", "unsupported proxy scheme \"ftp\""},
        {"http://user:secret@bad host:3128",
         "invalid proxy address \"http://user:xxxxx@bad host:3128\": "
         "invalid character \" \" in host name"},
        {"user:secret@127.0.8.9:x",
         "invalid proxy address \"http://user:xxxxx@127.0.8.9:x\": "
         "invalid port \":x\" after host"},
        {"http://", "invalid proxy address \"http://\": no host"},
    };
    for (const Case& c : cases) {
        http::ProxySettings settings(c.proxy, "", "");
        base::MaybeError err = settings.route(url).into(route);
        ASSERT_TRUE(err.has_value()) << c.proxy;
        EXPECT_EQ(err->message, c.message);
    }
    // An exempt destination never meets the faulty setting.
    http::ProxySettings exempt("http://bad host", "", "192.0.2.10");
    EXPECT_FALSE(exempt.route(url).into(route).has_value());
    EXPECT_TRUE(route.direct);
}

TEST(Proxy, NoCharacterOfAPasswordShowsItInAMessage) {
    http::Url url;
    ASSERT_FALSE(http::parseUrl("http://192.0.2.10/").into(url).has_value());
    // Each password is "Qz", a character that the URL syntax gives a meaning, and "Wv".
    const char* passwords[] = {"Qz#Wv", "Qz/Wv", "Qz?Wv", "Qz@Wv", "Qz Wv", "Qz#/?@: Wv", "Qz:Wv@"};
    for (const char* password : passwords) {
        for (std::string prefix : {"http://", ""}) {
            std::string proxy = prefix + "bob:" + password + "@127.0.8.9:3128";
            SCOPED_TRACE(proxy);
            http::ProxySettings settings(proxy, "", "");
            http::ProxyRoute route;
            base::MaybeError err = settings.route(url).into(route);
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->message,
                      "invalid proxy address \"http://bob:xxxxx@127.0.8.9:3128\": invalid user information");
            EXPECT_EQ(err->message.find("Qz"), std::string::npos);
            EXPECT_EQ(err->message.find("Wv"), std::string::npos);
        }
    }
    // A password that is also faulty elsewhere gets the masked value's own reason.
    http::ProxySettings both("http://bob:Qz#Wv@127.0.8.9:x", "", "");
    http::ProxyRoute route;
    base::MaybeError err = both.route(url).into(route);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "invalid proxy address \"http://bob:xxxxx@127.0.8.9:x\": invalid port \":x\" after host");
    // A colon is allowed in a password; escaped, so is everything else.
    http::ProxySettings colon("http://bob:Qz:Wv@127.0.8.9:3128", "", "");
    ASSERT_FALSE(colon.route(url).into(route).has_value());
    EXPECT_EQ(route.password, "Qz:Wv");
    http::ProxySettings escaped("http://bob:Qz%23%2F%3F%40%3A%20Wv@127.0.8.9:3128", "", "");
    ASSERT_FALSE(escaped.route(url).into(route).has_value());
    EXPECT_EQ(route.password, "Qz#/?@: Wv");
}

struct BypassCase {
    const char* noProxy;
    const char* host;
    const char* port;
    bool direct;
};

const BypassCase bypassCases[] = {
    {"", "192.0.2.10", "80", false},
    {"*", "192.0.2.10", "80", true},
    {" * ", "example.com", "443", true},
    // Addresses, compared as addresses.
    {"192.0.2.10", "192.0.2.10", "80", true},
    {"192.0.2.10", "192.0.2.11", "80", false},
    {"2001:db8:0:0::1", "2001:db8::1", "80", true},
    {"[2001:db8::1]", "2001:db8::1", "80", true},
    // Ranges.
    {"192.0.2.0/24", "192.0.2.77", "80", true},
    {"192.0.2.0/24", "192.0.3.1", "80", false},
    {"10.0.0.0/8", "10.example", "80", false},
    {"2001:db8::/32", "2001:db8:ffff::5", "80", true},
    {"2001:db8::/32", "2001:db9::5", "80", false},
    {"0.0.0.0/0", "198.51.100.7", "80", true},
    // Names cover their subdomains; letter case and blanks do not matter.
    {"example.com", "example.com", "80", true},
    {"example.com", "www.example.com", "80", true},
    {"example.com", "notexample.com", "80", false},
    {".example.com", "example.com", "80", true},
    {"*.example.com", "a.b.example.com", "80", true},
    {" other.net ,  Example.COM ", "WWW.example.com", "80", true},
    {"2.10", "192.0.2.10", "80", false},
    // Ports.
    {"example.com:8080", "example.com", "8080", true},
    {"example.com:8080", "example.com", "80", false},
    {"192.0.2.10:80", "192.0.2.10", "80", true},
    {"[2001:db8::1]:8080", "2001:db8::1", "80", false},
    {"[2001:db8::1]:8080", "2001:db8::1", "8080", true},
    // A range with a port covers that port of its addresses only.
    {"0.0.0.0/8:8080", "0.0.0.0", "8080", true},
    {"0.0.0.0/8:8080", "0.0.0.0", "80", false},
    {"192.0.2.0/24:080", "192.0.2.77", "80", true},
    {"192.0.2.0/24:8080", "192.0.3.1", "8080", false},
    {"2001:db8::/32:8080", "2001:db8:ffff::5", "8080", true},
    {"2001:db8::/32:8080", "2001:db8:ffff::5", "80", false},
    {"2001:db8::/32:8080", "2001:db9::5", "8080", false},
    {"2001:db8::/32", "2001:db8:ffff::5", "8080", true},
    // Entries that mean nothing are skipped, the rest still count.
    {"192.0.2.0/99:8080", "192.0.2.10", "8080", false},
    {"192.0.2.0/24:", "192.0.2.10", "80", false},
    {"192.0.2.0/24:x", "192.0.2.10", "80", false},
    {"192.0.2.0/:8080", "192.0.2.10", "8080", false},
    {"2001:db8::/32:80:80", "2001:db8::5", "80", false},
    {"192.0.2.0/99,,[2001:db8::1,example.com", "example.com", "80", true},
    {"192.0.2.0/99", "192.0.2.10", "80", false},
};

TEST(Proxy, NoProxyEntriesExemptTheirDestinations) {
    for (const BypassCase& c : bypassCases) {
        http::ProxySettings settings("http://127.0.8.9:3128", "", c.noProxy);
        EXPECT_EQ(settings.bypasses(c.host, c.port), c.direct) << c.noProxy << " / " << c.host << ":" << c.port;
    }
}

}  // namespace
