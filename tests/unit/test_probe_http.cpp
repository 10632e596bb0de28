#include <gtest/gtest.h>

#include <string>

#include "base/ip_literal.h"
#include "loop/event_loop.h"
#include "probes/registry.h"

namespace {

// Nothing listens on port 80 of this address: a probe that gets as far as connecting is refused.
constexpr const char* nobody = "127.0.8.61";
const std::string refused = "Head \"http://127.0.8.61/\": dial tcp 127.0.8.61:80: connect: connection refused";

struct HostCase {
    std::string host;
    bool refusedBeforeSending;
};

const HostCase hostCases[] = {
    {"a\rb", true},
    {"a\nb", true},
    {std::string("a\0b", 3), true},
    {"\tname", true},
    {"name\x1f", true},
    {"name\x7f", true},
    // Anything else goes out as written.
    {"name with blank", false},
    {"example.com:8080/path", false},
    {"caf\xc3\xa9.example", false},
    {"[2001:db8::1]", false},
};

TEST(HttpProbe, HostValuesThatCouldBreakTheRequestNeverReachTheWire) {
    for (const HostCase& c : hostCases) {
        probes::Settings settings;
        settings.type = probes::findProbeType("http");
        settings.method = "HEAD";
        settings.uri = "/";
        settings.timeout = std::chrono::seconds(2);
        settings.host = c.host;
        const base::IpAddress address = *base::parseIpAddress(nobody);
        base::MaybeError err = loop::EventLoop::instance().run(probes::runProbe(address, settings));
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, c.refusedBeforeSending ? "Head \"http://127.0.8.61/\": invalid Host header" : refused)
            << c.host;
    }
}

}  // namespace
