/*
 * Feeds SMTP replies to the reader and checks the status, code, cause and number of bytes it
 * takes. One table drives two tests, first with the whole input in a single call and then one byte
 * per call, so a result that depends on how the input is split shows up as a difference. Further
 * tests cover the limit on the whole reply and a reader that has already settled. The last one
 * checks the quoting, with its length limit, that the causes are compared against.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"
#include "probes/smtp_reply.h"

using base::quoteText;
using probes::SmtpReplyReader;
using Status = SmtpReplyReader::Status;

namespace {

// `taken` can be smaller than the input, since the reader stops where the reply settles. A code of
// 0 or an empty cause in rows of another status only fills the field and is not compared.
struct Case {
    const char* name;
    std::string input;
    Status status;
    int code;           // checked for Complete replies
    std::string cause;  // checked for every settled reply
    std::size_t taken;  // bytes taken from the input
};

// Has to stay above `cases`: both are built at run time, in order of definition, and the rows copy
// this string.
const std::string longText(SmtpReplyReader::maxLineBytes - 4, 'x');  // "220 " + this = the limit

// In a row that fails inside a continued reply, the cause quotes the first line, not the offending
// one. A line may hold maxLineBytes plus CR and LF, so the reader can take maxLineBytes + 1 bytes
// before it knows whether the last is a CR; the next byte settles it, which is why all three
// LineTooLong rows take maxLineBytes + 2. The row cut to 100 bytes quotes "554 " and 96 of the 200
// y's, yet takes 4 + 200 + 2 = 206.
const Case cases[] = {
    {"one line, CRLF", "220 mx ESMTP ready\r\n", Status::Complete, 220, "unexpected reply \"220 mx ESMTP ready\"", 20},
    {"bare LF", "250 hello\n", Status::Complete, 250, "unexpected reply \"250 hello\"", 10},
    {"code alone", "220\r\n", Status::Complete, 220, "unexpected reply \"220\"", 5},
    {"continued lines", "220-mx\r\n220-second\n220 last\r\n", Status::Complete, 220, "unexpected reply \"220-mx\"", 29},
    {"empty continuation", "220-\r\n220 \r\n", Status::Complete, 220, "unexpected reply \"220-\"", 12},
    {"stops at the end of the reply", "220 a\r\n250 b\r\n", Status::Complete, 220, "unexpected reply \"220 a\"", 7},
    {"refusal", "554 5.3.2 Service unavailable\r\n", Status::Complete, 554,
     "unexpected reply \"554 5.3.2 Service unavailable\"", 31},
    {"no line end yet", "220 mx", Status::Incomplete, 0, "", 6},
    {"continuation without its end", "220-mx\r\n", Status::Incomplete, 0, "", 8},
    {"lone CR does not end a line", "220 mx\r", Status::Incomplete, 0, "", 7},
    {"not SMTP", "HTTP/1.1 400 Bad Request\r\nrest", Status::Malformed, 0,
     "unexpected reply \"HTTP/1.1 400 Bad Request\"", 26},
    {"empty line", "\r\n", Status::Malformed, 0, "unexpected reply \"\"", 2},
    {"two digits", "22 x\r\n", Status::Malformed, 0, "unexpected reply \"22 x\"", 6},
    {"four digits", "2200 x\r\n", Status::Malformed, 0, "unexpected reply \"2200 x\"", 8},
    {"first digit out of range", "620 x\r\n", Status::Malformed, 0, "unexpected reply \"620 x\"", 7},
    {"second digit out of range", "260 x\r\n", Status::Malformed, 0, "unexpected reply \"260 x\"", 7},
    {"code changes inside a reply", "220-a\r\n250 b\r\n", Status::Malformed, 0, "unexpected reply \"220-a\"", 14},
    {"garbage after a continuation", "220-a\r\nzzz\r\n", Status::Malformed, 0, "unexpected reply \"220-a\"", 12},
    {"control bytes are escaped", std::string("554 a\x1b[2J\"\\\t\0\x80z\r\n", 17), Status::Complete, 554,
     "unexpected reply \"554 a\\x1b[2J\\\"\\\\\\t\\x00\\x80z\"", 17},
    {"quoted line cut to 100 bytes", "554 " + std::string(200, 'y') + "\r\n", Status::Complete, 554,
     "unexpected reply \"554 " + std::string(96, 'y') + "\"", 206},
    {"line at the limit, CRLF", "220 " + longText + "\r\n", Status::Complete, 220,
     "unexpected reply \"220 " + longText.substr(0, 96) + "\"", SmtpReplyReader::maxLineBytes + 2},
    {"line at the limit, LF", "220 " + longText + "\n", Status::Complete, 220,
     "unexpected reply \"220 " + longText.substr(0, 96) + "\"", SmtpReplyReader::maxLineBytes + 1},
    {"line one byte too long, CRLF", "220 " + longText + "z\r\n", Status::LineTooLong, 0, "reply line too long",
     SmtpReplyReader::maxLineBytes + 2},
    {"line one byte too long, LF", "220 " + longText + "z\n", Status::LineTooLong, 0, "reply line too long",
     SmtpReplyReader::maxLineBytes + 2},
    {"endless line is cut off early", "220 " + std::string(5000, 'z'), Status::LineTooLong, 0, "reply line too long",
     SmtpReplyReader::maxLineBytes + 2},
};

// Eleven continuation lines of 400 bytes each stay under the line limit but not the reply limit.
std::string longReply() {
    // Each continuation is 4 + 394 + 2 = 400 bytes, so the eleven make 4400 and the last line
    // brings the reply to 4409.
    std::string reply;
    for (int i = 0; i < 11; ++i) {
        reply += "220-" + std::string(394, 'r') + "\r\n";
    }
    return reply + "220 end\r\n";
}

void expectSettled(const Case& c, const SmtpReplyReader& reader) {
    EXPECT_EQ(reader.status(), c.status);
    if (c.status == Status::Complete) {
        EXPECT_EQ(reader.code(), c.code);
    }
    if (c.status != Status::Incomplete) {
        EXPECT_EQ(reader.cause(), c.cause);
    }
}

}  // namespace

TEST(SmtpReplyReader, TableOfReplies) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpReplyReader reader;
        EXPECT_EQ(reader.feed(c.input), c.taken);
        expectSettled(c, reader);
    }
}

// The loop goes on after the reply has settled, when feed returns 0, so the sum equals the count
// of a single call: "220 a\r\n250 b\r\n" makes 14 calls that add up to 7.
TEST(SmtpReplyReader, ByteByByteGivesTheSameOutcome) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpReplyReader reader;
        std::size_t taken = 0;
        for (char byte : c.input) {
            // The view refers to the loop variable and is good for this call only; the first line
            // quoted later has to come from bytes the reader copied.
            taken += reader.feed(std::string_view(&byte, 1));
        }
        EXPECT_EQ(taken, c.taken);
        expectSettled(c, reader);
    }
}

TEST(SmtpReplyReader, ReplyLimitCountsAllLines) {
    std::string reply = longReply();
    SmtpReplyReader reader;
    // The byte that crosses the limit is itself taken, hence the + 1.
    EXPECT_EQ(reader.feed(reply), SmtpReplyReader::maxReplyBytes + 1);
    EXPECT_EQ(reader.status(), Status::ReplyTooLong);
    EXPECT_EQ(reader.cause(), "reply too long");

    // Exactly at the limit is still a reply.
    std::string fits = reply.substr(0, std::size_t{9} * 400) + "220 " +
                       std::string(SmtpReplyReader::maxReplyBytes - std::size_t{9} * 400 - 6, 'f') + "\r\n";
    // Guards the arithmetic above: nine lines make 3600 bytes, "220 " adds 4 and CRLF 2, so the
    // filler is the limit minus 3606.
    ASSERT_EQ(fits.size(), SmtpReplyReader::maxReplyBytes);
    SmtpReplyReader exact;
    EXPECT_EQ(exact.feed(fits), fits.size());
    EXPECT_EQ(exact.status(), Status::Complete);
}

TEST(SmtpReplyReader, StartedAndSettledReaderTakesNoMore) {
    SmtpReplyReader reader;
    EXPECT_FALSE(reader.started());
    reader.feed("2");
    EXPECT_TRUE(reader.started());
    reader.feed("20 ok\r\n");
    ASSERT_EQ(reader.status(), Status::Complete);
    // A settled reader takes nothing, and its first line, joined from two calls, stays as it was.
    EXPECT_EQ(reader.feed("250 more\r\n"), 0u);
    EXPECT_EQ(reader.firstLine(), "220 ok");
}

// The enclosing quotes do not count against the limit: "abcdef" with limit 3 gives abc plus two
// quotes.
TEST(QuoteText, EscapesAndCuts) {
    struct QuoteCase {
        std::string text;
        std::size_t limit;
        std::string quoted;
    };
    const QuoteCase quoteCases[] = {
        {"", 100, "\"\""},
        {"plain text", 100, "\"plain text\""},
        {"a\"b\\c", 100, "\"a\\\"b\\\\c\""},
        {"\a\b\f\n\r\t\v", 100, "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\0\x7f\xff", 3), 100, "\"\\x00\\x7f\\xff\""},
        {"abcdef", 3, "\"abc\""},
    };
    for (const QuoteCase& c : quoteCases) {
        EXPECT_EQ(base::quoteText(c.text, c.limit), c.quoted);
    }
}
