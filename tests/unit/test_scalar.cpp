/*
 * Runs fixed tables of input and wanted outcome through the functions that classify, decode and
 * quote configuration text. A loop hands each row to one function and compares the result with the
 * row's second field. The checks in the loops are EXPECTs that print the row's text or wanted
 * result, so one run reports all rows that differ instead of stopping at the first. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"
#include "config/base64.h"
#include "config/scalar.h"

namespace {

using config::ScalarKind;

// Many rows are near misses of a neighbour, so a loosened rule shows up at once.
// 18446744073709551615 is the largest 64-bit unsigned value and stays Int; one more turns into
// Float. 2024-02-29 is a Timestamp, while 2023-02-29 names no real day and falls back to Str.
TEST(Scalar, PlainKinds) {
    struct Case {
        const char* text;
        ScalarKind kind;
    };
    const Case cases[] = {
        {"", ScalarKind::Null},
        {"~", ScalarKind::Null},
        {"Null", ScalarKind::Null},
        {"NULL", ScalarKind::Null},
        {"nULL", ScalarKind::Str},
        {"True", ScalarKind::Bool},
        {"FALSE", ScalarKind::Bool},
        {"yes", ScalarKind::Str},
        {"on", ScalarKind::Str},
        {"tRUE", ScalarKind::Str},
        {"1_000", ScalarKind::Int},
        {"+_1", ScalarKind::Int},
        {"_1", ScalarKind::Str},
        {"-0b11", ScalarKind::Int},
        {"0b2", ScalarKind::Str},
        {"0o8", ScalarKind::Str},
        {"0x", ScalarKind::Str},
        {"+", ScalarKind::Str},
        {"09", ScalarKind::Float},
        {"09.5", ScalarKind::Float},
        {"1e5", ScalarKind::Float},
        {"1e", ScalarKind::Str},
        {".5", ScalarKind::Float},
        {".", ScalarKind::Str},
        {".e1", ScalarKind::Str},
        {"+.INF", ScalarKind::Float},
        {".NaN", ScalarKind::Float},
        {".nAn", ScalarKind::Str},
        {"1.2.3", ScalarKind::Str},
        {"192.0.2.10", ScalarKind::Str},
        {"18446744073709551615", ScalarKind::Int},
        {"18446744073709551616", ScalarKind::Float},
        {"2024-01-02", ScalarKind::Timestamp},
        {"2024-1-2", ScalarKind::Timestamp},
        {"2024-02-29", ScalarKind::Timestamp},
        {"2023-02-29", ScalarKind::Str},
        {"2024-13-01", ScalarKind::Str},
        {"2024-01-02 10:20:30", ScalarKind::Timestamp},
        {"2024-01-02 10:20:30.25", ScalarKind::Timestamp},
        {"2024-01-02T10:20:30Z", ScalarKind::Timestamp},
        {"2024-01-02t1:2:3+01:00", ScalarKind::Timestamp},
        {"2024-01-02T10:20:30", ScalarKind::Str},
        {"2024-01-02 24:00:00", ScalarKind::Str},
        {"2024-01-02x", ScalarKind::Str},
        {"<<", ScalarKind::Str},
        {"web_up", ScalarKind::Str},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config::resolvePlainScalar(c.text).kind, c.kind) << c.text;
    }
}

TEST(Scalar, TagsThatDemandAKind) {
    EXPECT_EQ(config::kindDemandedBy("!!int"), ScalarKind::Int);
    EXPECT_EQ(config::kindDemandedBy("!!timestamp"), ScalarKind::Timestamp);
    EXPECT_EQ(config::kindDemandedBy("!!str"), std::nullopt);
    EXPECT_EQ(config::kindDemandedBy("!!binary"), std::nullopt);
    EXPECT_EQ(config::kindDemandedBy("!int"), std::nullopt);
}

// Line breaks inside the text are skipped but a space is not: "aGV\n5\r\n" still gives "hey", "aG
// k=" is refused. Padding has to be exact and last.
TEST(Base64, Cases) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: invalid
    };
    const Case cases[] = {
        {"", ""},          {"aGk=", "hi"},        {"aGVsbG8=", "hello"}, {"aA==", "h"},
        {"aGV5", "hey"},   {"aGV\n5\r\n", "hey"}, {"aGk", nullptr},      {"aGk==", nullptr},
        {"a===", nullptr}, {"aA=a", nullptr},     {"aA==aGk=", nullptr}, {"aG k=", nullptr},
        {"aGk-", nullptr}, {"=", nullptr},
    };
    for (const Case& c : cases) {
        std::optional<std::string> got = config::decodeBase64(c.text);
        // The null case is split off first because a std::string must not be built from a null
        // pointer.
        if (c.want == nullptr) {
            EXPECT_EQ(got, std::nullopt) << c.text;
        } else {
            EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.text;
        }
    }
    // Kept out of the table because a `const char*` cannot carry a result that starts with a NUL;
    // the explicit length 2 keeps both bytes.
    EXPECT_EQ(config::decodeBase64("AP8="), std::optional<std::string>(std::string("\0\xFF", 2)));
}

TEST(QuoteText, Escapes) {
    struct Case {
        std::string text;
        const char* want;
    };
    const Case cases[] = {
        {"web", "\"web\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        {"\xC2\x85 \xC2\xAD \xE2\x80\xAE \xEF\xBB\xBF", "\"\\u0085 \\u00ad \\u202e \\ufeff\""},
        {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
        {"\xFF\xC3(\xED\xA0\x80", "\"\\xff\\xc3(\\xed\\xa0\\x80\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::quoteText(c.text), c.want) << c.want;
    }
}

}  // namespace
