#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/ip_literal.h"
#include "base/unique_fd.h"
#include "loop/clock.h"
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

loop::Worker probeInto(const base::IpAddress& address, const probes::Settings& settings,
                       std::optional<base::MaybeError>& out) {
    out = co_await probes::runProbe(address, settings);
}

// The probe's one deadline is read from the loop's clock: moved by hand past the time limit, a
// server that took the connection and never answers fails the probe at once, in real time.
TEST(HttpProbe, TheDeadlinePassesOnTheLoopsClock) {
    base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(80);
    ::inet_pton(AF_INET, "127.0.8.62", &at.sin_addr);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener.get(), 4) != 0) {
        GTEST_SKIP() << "cannot listen on port 80 of 127.0.8.62";
    }
    probes::Settings settings;
    settings.type = probes::findProbeType("http");
    settings.method = "GET";
    settings.uri = "/";
    settings.timeout = std::chrono::seconds(30);
    const base::IpAddress address = *base::parseIpAddress("127.0.8.62");

    loop::ManualClock clock;
    const loop::Clock::time_point handStart = clock.time();
    std::optional<base::MaybeError> result;
    const auto started = std::chrono::steady_clock::now();
    loop::EventLoop::instance().spawn(probeInto(address, settings, result));
    loop::EventLoop::instance().runUntil([&] {
        if (result || std::chrono::steady_clock::now() - started > std::chrono::seconds(10)) {
            return true;
        }
        clock.advance(std::chrono::milliseconds(250));
        return false;
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->message,
              "Get \"http://127.0.8.62/\": context deadline exceeded (client timeout exceeded "
              "while awaiting headers)");
    EXPECT_GE(clock.time() - handStart, std::chrono::seconds(30));
    EXPECT_LT(clock.time() - handStart, std::chrono::seconds(31));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
