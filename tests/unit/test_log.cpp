/*
 * Pins the exact text of log output, from composing a line to writing it on standard error. Most
 * tests compare strings returned by the composing functions, with two sample groups as input for
 * the rendered form. The writing test captures standard error, also with several threads logging
 * at once, and the fatal calls are run where they may end a process. A table of error number texts
 * closes the set.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/errno_text.h"
#include "base/log.h"
#include "config/group.h"

namespace {

// The check is filled by position, so the order of these values has to follow the order of its
// fields. The empty second one shows up as two blanks in "http  80".
config::Group webGroup() {
    config::Group g;
    g.Name = "web";
    g.Tables = {"web_pool"};
    g.Hosts = {"192.0.2.10", "192.0.2.11"};
    g.Check = {"http", "", 80, "/", "HEAD", 2, 5};
    return g;
}

// Leaves the name and some check fields unset on purpose. An empty string prints as nothing but
// keeps its blank, hence "{ [mx_pool" and the three blanks in "25   2", where two empty fields lie
// between the numbers.
config::Group mailGroup() {
    config::Group g;
    g.Tables = {"mx_pool", "mx_ok"};
    g.Hosts = {"198.51.100.7"};
    g.Check.Type = "tcp";
    g.Check.Port = 25;
    g.Check.Timeout = 2;
    g.Check.Interval = 5;
    return g;
}

TEST(LogRender, Records) {
    EXPECT_EQ(base::composeLine({"Checking group", "web", config::render(webGroup())}),
              "Checking group web {web [web_pool] [192.0.2.10 192.0.2.11] {http  80 / HEAD 2 5}}\n");
    EXPECT_EQ(base::composeLine({"Checking group", "mail", config::render(mailGroup())}),
              "Checking group mail { [mx_pool mx_ok] [198.51.100.7] {tcp  25   2 5}}\n");
    // A negative interval has to keep its sign in the output.
    config::Group negative = mailGroup();
    negative.Check.Interval = -1;
    EXPECT_EQ(config::render(negative).text, "{ [mx_pool mx_ok] [198.51.100.7] {tcp  25   2 -1}}");
    EXPECT_EQ(config::render(config::Group{}).text, "{ [] [] {  0   0 0}}");
}

// One blank goes between any two operands, even when a text already ends in one or is empty:
// "Status for " is followed by two blanks, and "a", "", "b" gives "a  b".
TEST(LogRender, LineForm) {
    struct Case {
        std::string got;
        std::string want;
    };
    const Case cases[] = {
        {base::composeLine({"Status for ", "192.0.2.10", "is", std::int64_t{0}, "in group", "web"}),
         "Status for  192.0.2.10 is 0 in group web\n"},
        {base::composeLine({"checkGroup", "web", "stopChannel", false}), "checkGroup web stopChannel false\n"},
        {base::composeLine({"Hosts", std::vector<std::string>{}}), "Hosts []\n"},
        {base::composeLine({"a", "", "b"}), "a  b\n"},
        {base::composeLine({"Received signal", base::Signal{SIGINT}}), "Received signal interrupt\n"},
        {base::composeLine({"n", -42, true}), "n -42 true\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.want);
    }
}

TEST(LogRender, JoinedAndFormattedForms) {
    EXPECT_EQ(base::composeJoined({"Configuration error #", base::Error{"No hosts in group web"}}),
              "Configuration error #No hosts in group web");
    // Blanks go only between two operands that are not texts.
    EXPECT_EQ(base::composeJoined({1, 2, "x", 3, false}), "1 2x3 false");
    EXPECT_EQ(base::composeFormat("Configuration open error #%v ", {base::Error{"open f: no such file or directory"}}),
              "Configuration open error #open f: no such file or directory ");
    EXPECT_EQ(base::composeFormat("Host %v is not an IP in group %s", {"server1", "web"}),
              "Host server1 is not an IP in group web");
    // Unlike printf, "%%" is not reduced to a single percent sign.
    EXPECT_EQ(base::composeFormat("%d%%x", {7}), "7%%x");
}

TEST(LogRender, Header) {
    // tm_year counts from 1900 and tm_mon from 0, so the header has to add 1900 and 1. The year
    // 999 shows that the year is padded to four digits.
    std::tm t{};
    t.tm_year = 2025 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_sec = 9;
    EXPECT_EQ(base::recordHeader(t), "2025/01/01 00:00:09 ");
    t.tm_year = 999 - 1900;
    EXPECT_EQ(base::recordHeader(t).substr(0, 5), "0999/");
}

TEST(LogWrite, LineEndRuleAndWholeRecords) {
    testing::internal::CaptureStderr();
    base::writeRecord("one\n");
    base::writeRecord("");
    base::writeRecord("two\nthree");
    std::string out = testing::internal::GetCapturedStderr();
    ASSERT_GE(out.size(), 20u);
    std::string header = out.substr(0, 20);
    // A newline is added only where the text does not end in one: "one\n" stays as it is and
    // "two\nthree" gains one. An empty text still makes a record, and a newline inside a text
    // starts no new header.
    EXPECT_EQ(out, header + "one\n" + header + "\n" + header + "two\nthree\n");

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    threads.reserve(8);
    // Every thread repeats a letter of its own, so a line made of pieces from two records can be
    // told apart.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                base::logLine("thread", t, std::string(100, static_cast<char>('a' + t)));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    out = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(pos, end - pos);
        // 20 bytes of header, 9 of "thread N " with its single digit, and 100 letters.
        ASSERT_EQ(line.size(), 20u + 9u + 100u) << line;
        char c = line.back();
        // The last letter tells which thread wrote the line: a line ending in "c" must read
        // "thread 2 " and then 100 times "c".
        EXPECT_EQ(line.substr(20), "thread " + std::to_string(c - 'a') + " " + std::string(100, c));
        pos = end + 1;
        ++lines;
    }
    // 8 threads x 200 records: none was lost.
    EXPECT_EQ(lines, 1600u);
}

// EXPECT_EXIT runs the call in a child process, so the test program outlives it. The pattern may
// match anywhere in the child's standard error, which is why the header is left out, while "$"
// requires the message to come last.
TEST(LogDeath, FatalLinesEndTheProcess) {
    EXPECT_EXIT(base::logFatal("Configuration error #", base::Error{"No tables in group x"}),
                testing::ExitedWithCode(1), "Configuration error #No tables in group x\n$");
    EXPECT_EXIT(base::logFatalFormat("Configuration read error #%v", base::Error{"yaml: x"}),
                testing::ExitedWithCode(1), "Configuration read error #yaml: x\n$");
}

// The texts are expected word for word, whatever the C library of the machine would say. Numbers
// without a text, such as 0, 41 and 133, come out as "errno" and the number.
TEST(ErrnoText, FixedTable) {
    struct Case {
        int number;
        const char* text;
    };
    const Case cases[] = {
        {2, "no such file or directory"},
        {13, "permission denied"},
        {21, "is a directory"},
        {101, "network is unreachable"},
        {104, "connection reset by peer"},
        {110, "connection timed out"},
        {111, "connection refused"},
        {113, "no route to host"},
        {73, "RFS specific error"},
        {116, "stale NFS file handle"},
        {41, "errno 41"},
        {58, "errno 58"},
        {132, "operation not possible due to RF-kill"},
        {133, "errno 133"},
        {0, "errno 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::errnoText(c.number), c.text) << c.number;
    }
}

}  // namespace
