/*
 * Checks the one-line text made from a command's path and arguments, and that a NUL byte in either
 * the path or an argument is noticed.
 */
#include "channel/command.h"

#include <gtest/gtest.h>

#include <string>

using channel::Command;

TEST(Command, RendersPathAndArgumentsByteForByteWithNulEscaped) {
    using namespace std::string_literals;
    struct Case {
        Command command;
        std::string text;
        bool holdsNul;
    };
    // The s suffix keeps what follows a \0, where a plain literal turned into a string would end
    // at it. Thus "\0\0"s is two bytes long and comes out as \x00\x00, eight characters.
    const Case cases[] = {
        {{"/sbin/pfctl", {"-t", "web", "-T", "add", "192.0.2.10"}}, "/sbin/pfctl -t web -T add 192.0.2.10", false},
        // An empty table name leaves two blanks; nothing is quoted or trimmed.
        {{"/sbin/pfctl", {"-t", "", "-T", "del", "192.0.2.10"}}, "/sbin/pfctl -t  -T del 192.0.2.10", false},
        {{"pfctl", {"-t", " a\\b\"c ", "-T", "add", "::1"}}, "pfctl -t  a\\b\"c  -T add ::1", false},
        {{"pfctl", {}}, "pfctl", false},
        {{"/sbin/pfctl", {"-t", "web\0; rm -rf /"s, "-T", "add", "::1"}},
         "/sbin/pfctl -t web\\x00; rm -rf / -T add ::1",
         true},
        {{"/sbin/pfctl", {"-t", "\0\0"s, "-T", "add", "::1"}}, "/sbin/pfctl -t \\x00\\x00 -T add ::1", true},
        {{"/sbin/pf\0ctl"s, {"-t", "web"}}, "/sbin/pf\\x00ctl -t web", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(channel::renderCommand(c.command), c.text);
        EXPECT_EQ(channel::holdsNul(c.command), c.holdsNul) << c.text;
    }
}
