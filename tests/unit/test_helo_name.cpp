#include <gtest/gtest.h>

#include <string>

#include "probes/helo_name.h"

namespace {

TEST(HeloName, FromTheMachinesOwnConfiguration) {
    struct Case {
        const char* hostname;
        const char* hosts;
        const char* want;
    };
    const Case cases[] = {
        {"mx1.example.org", "", "mx1.example.org"},
        {"mx1", "127.0.0.1 localhost\n127.0.1.1 mx1.example.org mx1\n", "mx1.example.org"},
        {"mx1", "# 127.0.1.1 mx1.wrong.org mx1\n\t127.0.1.1\tmx1.example.org  mx1 # here\n", "mx1.example.org"},
        {"mx1", "127.0.1.1 mx1 mx1.example.org\n", "mx1"},             // the first name decides
        {"mx1", "127.0.1.1 mx1\n127.0.1.2 mx1.example.org mx1\n", "mx1"},  // so does the first line
        {"mx1", "127.0.1.1 mx10.example.org mx10\n", "mx1"},
        {"mx1", "127.0.1.1 bad_name.example.org mx1\n", "mx1"},
        {"mx1", "", "mx1"},
        {"", "", "localhost"},
        {"name with blank", "", "localhost"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probes::heloNameFrom(c.hostname, c.hosts), c.want) << c.hostname << " / " << c.hosts;
    }
}

TEST(HeloName, ArgumentsThatMayBeSent) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"mail.example.org", true},   {"localhost", true},         {"a-b.c1", true},
        {"[192.0.2.1]", true},        {"[IPv6:2001:db8::1]", true}, {"", false},
        {"-a.example", false},        {"a..b", false},              {"a.b.", false},
        {"a b", false},               {"a\r\nMAIL FROM:<x>", false}, {std::string("a\0b", 3), false},
        {"[2001:db8::1]", false},     {"[IPv6:192.0.2.1]", false},  {"[example.org]", false},
        {"192.0.2.1]", false},        {std::string(64, 'a') + ".org", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(probes::isHeloArgument(c.text), c.valid) << c.text;
    }
}

}  // namespace
