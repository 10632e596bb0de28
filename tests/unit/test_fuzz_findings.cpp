// Inputs that fuzzing once found mishandled, each with the behaviour it now gets. The raw
// inputs are kept in tests/fuzz/regressions/ as well, where every fuzzing run replays them.
#include <gtest/gtest.h>

#include <string>

#include "http/url.h"

namespace {

struct HostCase {
    const char* location;
    const char* error;      // empty when the location parses
    const char* host;       // the decoded host
    const char* authority;  // as the Host header and the fetched URL write it
};

// A host name escapes only bytes above ASCII and "%" itself. An escaped ":" used to come back
// raw, so "a%3A1" turned into the IPv6-looking Host header "[a:1]"; an escaped "%" before two
// digits used to be written back as an escape of its own.
const HostCase hostCases[] = {
    {"http://a%3A1/", "invalid URL escape \"%3A\"", "", ""},
    {"http://a%3a1/", "invalid URL escape \"%3a\"", "", ""},
    {"http://b%2Fc/x", "invalid URL escape \"%2F\"", "", ""},
    {"http://b%40c/", "invalid URL escape \"%40\"", "", ""},
    {"http://a%2501/", "", "a%01", "a%2501"},
    {"http://a%25b:81/", "", "a%b", "a%25b:81"},
    {"http://caf%C3%A9.example/", "", "caf\xc3\xa9.example", "caf\xc3\xa9.example"},
};

TEST(FuzzFindings, HostEscapesComeBackAsTheyWent) {
    for (const HostCase& c : hostCases) {
        SCOPED_TRACE(c.location);
        http::Url url;
        base::MaybeError err = http::parseUrl(c.location).into(url);
        if (*c.error != '\0') {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->message, c.error);
            continue;
        }
        ASSERT_FALSE(err.has_value()) << err->message;
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(http::authority(url), c.authority);
        // What is fetched parses back to the same host.
        http::Url again;
        ASSERT_FALSE(http::parseUrl(http::wireText(url)).into(again).has_value());
        EXPECT_EQ(again.host, url.host);
    }
}

}  // namespace
