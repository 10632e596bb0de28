#include <gtest/gtest.h>

#include "base/ip_literal.h"
#include "config/validate.h"

namespace {

using config::Check;
using config::Group;

Group group(Check check, std::vector<std::string> hosts = {"10.0.0.1"}, std::vector<std::string> tables = {"t"}) {
    Group g;
    g.Tables = std::move(tables);
    g.Hosts = std::move(hosts);
    g.Check = std::move(check);
    return g;
}

Check check(std::string type) {
    Check c;
    c.Type = std::move(type);
    return c;
}

Check withPort(Check c, std::int64_t port) {
    c.Port = port;
    return c;
}

TEST(IPLiteral, Cases) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"10.0.0.1", true},
        {"2001:db8::1", true},
        {"::ffff:192.0.2.1", true},
        {"::", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1::", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"::1.2.3.4", true},
        {"FE80::A", true},
        {"010.0.0.1", false},
        {"10.0.0.1:80", false},
        {"10.0.0.256", false},
        {"1.2.3", false},
        {"fe80::1%eth0", false},
        {"[::1]", false},
        {" 10.0.0.1", false},
        {"server1", false},
        {"", false},
        {"10.0.0.1 ", false},
        {"10.0.0.1/24", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1::2::3", false},
        {"12345::", false},
        {":1::", false},
        {"1:", false},
        {"1:2:3:4:5:6:7::", true},
        {"1:2:3:4:5:6:7:8::", false},
        {"::ffff:1.2.3", false},
        {"::1.2.3.4:5", false},
        {"1.2.3.4::", false},
        {"10.0.0.1.", false},
        {"-1.0.0.1", false},
        {"g::1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::isIPLiteral(c.text), c.valid) << '"' << c.text << '"';
    }
}

TEST(Validate, MessagesAndDefaults) {
    struct Case {
        const char* label;
        Group in;
        const char* error;  // nullptr: passes
        Check completed;    // for passing cases
    };
    Check httpGet = check("http");
    httpGet.Method = "GET";
    Check httpLower = check("http");
    httpLower.Method = "get";
    Check negative = withPort(check("tcp"), -3);
    negative.Timeout = -1;
    negative.Interval = -2;
    Check http8080 = withPort(check("http"), 8080);
    Check tcpWithExtras = withPort(check("tcp"), 22);
    tcpWithExtras.Method = "POST";
    Check smtpHelo = check("smtp");
    smtpHelo.Host = "mx1.example.org";
    // An smtp host that HELO cannot carry is kept as written; the probe sends its default name.
    Check smtpCrLf = check("smtp");
    smtpCrLf.Host = "mx1.example.org\r\nMAIL FROM:<a@b>";
    Check smtpIPv6 = check("smtp");
    smtpIPv6.Host = "2001:db8::1";
    Check smtpBlank = check("smtp");
    smtpBlank.Host = "mail relay";

    const Case cases[] = {
        {"no tables", group(check("tcp"), {"10.0.0.1"}, {}), "No tables in group g", {}},
        {"no hosts", group(check("tcp"), {}), "No hosts in group g", {}},
        {"not an IP", group(check("tcp"), {"10.0.0.1", "server1"}), "Host server1 is not an IP in group g", {}},
        {"tcp without port", group(check("tcp")), "Check port is undefined or 0 in group g", {}},
        {"type in capitals", group(check("HTTP")), "Check type should be http, smtp or tcp in group g", {}},
        {"mixed case", group(check("Tcp")), "Check type should be http, smtp or tcp in group g", {}},
        {"empty type", group(check("")), "Check type should be http, smtp or tcp in group g", {}},
        {"method lower case", group(httpLower), "Check method shoud be HEAD or GET in group g", {}},
        {"smtp HELO name", group(smtpHelo), nullptr, {"smtp", "mx1.example.org", 25, "", "", 2, 5}},
        {"smtp host with CR LF",
         group(smtpCrLf),
         nullptr,
         {"smtp", "mx1.example.org\r\nMAIL FROM:<a@b>", 25, "", "", 2, 5}},
        {"smtp host IPv6 unbracketed", group(smtpIPv6), nullptr, {"smtp", "2001:db8::1", 25, "", "", 2, 5}},
        {"smtp host with a blank", group(smtpBlank), nullptr, {"smtp", "mail relay", 25, "", "", 2, 5}},
        {"http defaults", group(check("http")), nullptr, {"http", "", 80, "/", "HEAD", 2, 5}},
        {"http GET", group(httpGet), nullptr, {"http", "", 80, "/", "GET", 2, 5}},
        {"http port kept", group(http8080), nullptr, {"http", "", 8080, "/", "HEAD", 2, 5}},
        {"smtp default port", group(check("smtp")), nullptr, {"smtp", "", 25, "", "", 2, 5}},
        {"tcp untouched", group(tcpWithExtras), nullptr, {"tcp", "", 22, "", "POST", 2, 5}},
        {"negatives pass", group(negative), nullptr, {"tcp", "", -3, "", "", -1, -2}},
    };
    for (const auto& c : cases) {
        config::GroupTable conf{{"g", c.in}};
        testing::internal::CaptureStderr();
        auto result = config::validateConfiguration(conf);
        base::MaybeError err = result ? base::MaybeError() : base::MaybeError(result.error());
        testing::internal::GetCapturedStderr();
        if (c.error != nullptr) {
            ASSERT_TRUE(err.has_value()) << c.label;
            EXPECT_EQ(err->message, c.error) << c.label;
            EXPECT_EQ(conf.at("g"), c.in) << c.label << ": a failing group stays as decoded";
        } else {
            ASSERT_FALSE(err.has_value()) << c.label << ": " << err->message;
            EXPECT_EQ(config::completedRecord(result->at(0)).Check, c.completed) << c.label;
            EXPECT_EQ(conf.at("g"), c.in) << c.label << ": the decoded table is only read";
        }
    }
}

TEST(Validate, StopsAtFirstFailureAndLogsVisitedGroups) {
    config::GroupTable conf{
        {"a", group(check("http"))},
        {"b", group(check("tcp"), {})},
        {"c", group(check("smtp"))},
    };
    testing::internal::CaptureStderr();
    auto result = config::validateConfiguration(conf);
    base::MaybeError err = result ? base::MaybeError() : base::MaybeError(result.error());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "No hosts in group b");
    EXPECT_EQ(conf.at("a").Check.Method, "") << "the decoded table is only read";
    EXPECT_EQ(conf.at("c").Check.Port, 0) << "groups after the failure stay as decoded";
    std::vector<std::string> messages;
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        messages.push_back(log.substr(pos + 20, end - pos - 20));
        pos = end + 1;
    }
    const std::vector<std::string> want = {"Validating configuration a", "Hosts [10.0.0.1]",
                                           "Validating configuration b", "Hosts []"};
    EXPECT_EQ(messages, want);
}

}  // namespace
