// The HTTP/1.1 response reader: every case is read whole, a byte at a time and split in two at
// every position, and must come out the same each way.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/connect_reply.h"
#include "http/h1_response.h"

namespace {

using http::RequestKind;
using http::ResponseError;
using http::ResponseReader;
using Status = ResponseReader::Status;

constexpr RequestKind GET = RequestKind::Get;
constexpr RequestKind HEAD = RequestKind::Head;
constexpr RequestKind CONNECT = RequestKind::Connect;

// What a reader made of its bytes.
struct Seen {
    std::size_t taken = 0;
    Status status = Status::Incomplete;
    ResponseError error = ResponseError::None;
    bool headersComplete = false;
    int code = 0;
    std::optional<std::string> location;
    bool keep = false;
    bool close = false;
    bool extra = false;
    std::uint64_t body = 0;
    std::optional<std::uint64_t> remaining;

    bool operator==(const Seen&) const = default;
};

Seen seen(const ResponseReader& r, std::size_t taken) {
    return Seen{taken,         r.status(),         r.error(),      r.headersComplete(), r.statusCode(),   r.location(),
                r.keepAlive(), r.closeRequested(), r.extraBytes(), r.bodyReceived(),    r.bodyRemaining()};
}

// Feeds `parts` one after the other as a connection would: once a piece is not taken whole the
// reader has settled, and what is left of it is offered once more (it takes none of it).
Seen feedParts(ResponseReader& r, std::string_view bytes, std::size_t cut1, std::size_t cut2 = std::string_view::npos) {
    std::size_t taken = 0;
    std::size_t cuts[] = {cut1, cut2, bytes.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        if (cut <= from) {
            continue;
        }
        std::string_view piece = bytes.substr(from, cut - from);
        std::size_t n = r.feed(piece);
        EXPECT_LE(n, piece.size());
        taken += n;
        if (n < piece.size()) {
            EXPECT_NE(r.status(), Status::Incomplete);
            EXPECT_EQ(r.feed(piece.substr(n)), 0u);
            break;
        }
        from = cut;
    }
    return seen(r, taken);
}

Seen readWhole(RequestKind kind, std::string_view bytes, std::size_t limit = ResponseReader::maxHeadBytes) {
    ResponseReader r(kind, false, limit);
    return feedParts(r, bytes, bytes.size());
}

// Whole, then a byte at a time, then in two pieces at every position: all must agree.
Seen readEveryWay(RequestKind kind, std::string_view bytes, std::size_t limit = ResponseReader::maxHeadBytes) {
    Seen whole = readWhole(kind, bytes, limit);
    ResponseReader single(kind, false, limit);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::size_t n = single.feed(bytes.substr(i, 1));
        taken += n;
        if (n == 0) {
            break;
        }
    }
    EXPECT_EQ(seen(single, taken), whole) << "byte by byte";
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
        ResponseReader split(kind, false, limit);
        EXPECT_EQ(feedParts(split, bytes, cut), whole) << "split at " << cut;
    }
    return whole;
}

struct Case {
    const char* what;
    RequestKind kind;
    std::string bytes;
    Status status;
    ResponseError error;
    int code;
    std::optional<std::string> location;
    bool keep;
    std::size_t left = 0;  // bytes not taken
    std::uint64_t body = 0;
};

constexpr Status DONE = Status::Complete;
constexpr Status MORE = Status::Incomplete;
constexpr Status FAIL = Status::Failed;
constexpr ResponseError OK = ResponseError::None;
const std::optional<std::string> none;

std::string ok(const std::string& headers = "", const std::string& rest = "") {
    return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + rest;
}

const Case cases[] = {
    // Framing by Content-Length, chunked, or the close.
    {"empty 200", GET, ok("Content-Length: 0\r\n"), DONE, OK, 200, none, true},
    {"length body", GET, ok("Content-Length: 5\r\n", "hello"), DONE, OK, 200, none, true, 0, 5},
    {"bytes after the body", GET, ok("Content-Length: 5\r\n", "helloX"), DONE, OK, 200, none, false, 1, 5},
    {"HEAD has no body", HEAD, ok("Content-Length: 5\r\n", "hello"), DONE, OK, 200, none, false, 5},
    {"HEAD, length ignored", HEAD, ok("Content-Length: abc\r\n"), DONE, OK, 200, none, true},
    {"chunked", GET, ok("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), DONE, OK, 200, none, true, 0, 5},
    {"chunk extensions and trailers", GET,
     ok("Transfer-Encoding: chunked\r\n",
        "4;name=\"va,l\\\"\" ; x\r\nwiki\r\n0;last\r\nX-Trailer: 1\r\n more\r\nY: 2\r\n\r\n"),
     DONE, OK, 200, none, true, 0, 4},
    {"chunk sizes in any case, zeros before", GET,
     ok("Transfer-Encoding: chunked\r\n", "000A\r\n0123456789\r\n0a \r\n0123456789\r\n000\r\n\r\n"), DONE, OK, 200,
     none, true, 0, 20},
    {"chunked, bare LF", GET, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n5\nhello\n0\n\n", DONE, OK, 200, none,
     true, 0, 5},
    {"bytes after the last chunk", GET, ok("Transfer-Encoding: chunked\r\n", "0\r\n\r\nHTTP"), DONE, OK, 200, none,
     false, 4},
    {"to the close", GET, ok("", "abc"), MORE, OK, 200, none, false, 0, 3},
    {"HTTP/1.0 to the close", GET, "HTTP/1.0 200 OK\r\n\r\nabc", MORE, OK, 200, none, false, 0, 3},
    {"no body: 204", GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", DONE, OK, 204, none, true},
    {"no body: 304", GET, "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", DONE, OK, 304, none, true},
    // Bad framing.
    {"bad chunk size", GET, ok("Transfer-Encoding: chunked\r\n", "zz\r\n"), FAIL, ResponseError::BadChunkSize, 200,
     none, false, 3},
    {"empty chunk size", GET, ok("Transfer-Encoding: chunked\r\n", "\r\n"), FAIL, ResponseError::BadChunkSize, 200,
     none, false, 1},
    {"blank before chunk size", GET, ok("Transfer-Encoding: chunked\r\n", " 5\r\n"), FAIL, ResponseError::BadChunkSize,
     200, none, false, 3},
    {"chunk size past 64 bits", GET, ok("Transfer-Encoding: chunked\r\n", "10000000000000000\r\n"), FAIL,
     ResponseError::BadChunkSize, 200, none, false, 2},
    {"chunk size of 64 bits", GET, ok("Transfer-Encoding: chunked\r\n", "0000ffffffffffffffff\r\nab"), MORE, OK, 200,
     none, false, 0, 2},
    {"chunk without its line end", GET, ok("Transfer-Encoding: chunked\r\n", "5\r\nhelloX"), FAIL,
     ResponseError::BadChunkedBody, 200, none, false, 0, 5},
    {"chunk with a bare CR", GET, ok("Transfer-Encoding: chunked\r\n", "5\r\nhello\rX"), FAIL,
     ResponseError::BadChunkedBody, 200, none, false, 0, 5},
    {"control in a chunk extension", GET, ok("Transfer-Encoding: chunked\r\n", "5;\x01\r\n"), FAIL,
     ResponseError::BadChunkedBody, 200, none, false, 2},
    {"malformed trailer", GET, ok("Transfer-Encoding: chunked\r\n", "0\r\nNo colon\r\n\r\n"), FAIL,
     ResponseError::BadTrailerField, 200, none, false, 9},
    {"fold first in the trailers", GET, ok("Transfer-Encoding: chunked\r\n", "0\r\n x\r\n\r\n"), FAIL,
     ResponseError::BadTrailerField, 200, none, false, 5},
    // Transfer-Encoding with Content-Length, and codings other than chunked.
    {"both: chunked decides, not kept", GET,
     ok("Transfer-Encoding: chunked\r\nContent-Length: 100\r\n", "5\r\nhello\r\n0\r\n\r\n"), DONE, OK, 200, none, false,
     0, 5},
    {"both, the length invalid", GET, ok("Content-Length: x\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"), DONE, OK,
     200, none, false},
    {"chunked last of two fields", GET, ok("Transfer-Encoding: gzip\r\nTransfer-Encoding: CHUNKED\r\n", "0\r\n\r\n"),
     DONE, OK, 200, none, true},
    {"chunked last in the list", GET, ok("Transfer-Encoding: gzip ,\r\n chunked;x=\"a,b\"\r\n", "0\r\n\r\n"), DONE, OK,
     200, none, true},
    {"chunked not last: to the close", GET, ok("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), MORE, OK, 200,
     none, false, 0, 5},
    {"empty coding: to the close", GET, ok("Transfer-Encoding:\r\nContent-Length: 3\r\n", "abcd"), MORE, OK, 200, none,
     false, 0, 4},
    {"HTTP/1.0 with chunked: to the close", GET,
     "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n0\r\n\r\n", MORE, OK, 200, none,
     false, 0, 5},
    // Content-Length values.
    {"equal lengths in a list", GET, ok("Content-Length: 5 , 5\r\n", "hello"), DONE, OK, 200, none, true, 0, 5},
    {"equal lengths in two fields", GET, ok("Content-Length: 5\r\nContent-Length: 005\r\n", "hello"), DONE, OK, 200,
     none, true, 0, 5},
    {"different lengths", GET, ok("Content-Length: 5\r\nContent-Length: 6\r\n", "hello"), FAIL,
     ResponseError::BadContentLength, 0, none, false, 5},
    {"length not a number", GET, ok("Content-Length: abc\r\n"), FAIL, ResponseError::BadContentLength, 0, none, false},
    {"length with a sign", GET, ok("Content-Length: +5\r\n"), FAIL, ResponseError::BadContentLength, 0, none, false},
    {"negative length", GET, ok("Content-Length: -1\r\n"), FAIL, ResponseError::BadContentLength, 0, none, false},
    {"empty length", GET, ok("Content-Length:  \r\n"), FAIL, ResponseError::BadContentLength, 0, none, false},
    {"length with a blank inside", GET, ok("Content-Length: 1 2\r\n"), FAIL, ResponseError::BadContentLength, 0, none,
     false},
    {"length past 64 bits", GET, ok("Content-Length: 18446744073709551616\r\n"), FAIL, ResponseError::BadContentLength,
     0, none, false},
    {"length of 64 bits", GET, ok("Content-Length: 18446744073709551609\r\n", "ab"), MORE, OK, 200, none, false, 0, 2},
    // Connection options: only a whole close token closes (RFC 9110, 7.6.1).
    {"close", GET, ok("Connection: close\r\nContent-Length: 0\r\n"), DONE, OK, 200, none, false},
    {"Close", GET, ok("Connection: Close\r\nContent-Length: 0\r\n"), DONE, OK, 200, none, false},
    {"keep-alive, close", HEAD, ok("Connection: keep-alive, close\r\n"), DONE, OK, 200, none, false},
    {"close among blanks", HEAD, ok("Connection:  close \r\n"), DONE, OK, 200, none, false},
    {"close in a second field", GET, ok("Connection: keep-alive\r\nConnection: close\r\nContent-Length: 0\r\n"), DONE,
     OK, 200, none, false},
    {"close after a fold", HEAD, ok("Connection: keep-alive,\r\n\tclose\r\n"), DONE, OK, 200, none, false},
    {"closed", HEAD, ok("Connection: closed\r\n"), DONE, OK, 200, none, true},
    {"x-close", HEAD, ok("Connection: x-close\r\n"), DONE, OK, 200, none, true},
    {"keep-alive, closer", GET, ok("Connection: keep-alive, closer\r\nContent-Length: 0\r\n"), DONE, OK, 200, none,
     true},
    {"close with more after it", HEAD, ok("Connection: close x, close;a, \"close\"\r\n"), DONE, OK, 200, none, true},
    {"Proxy-Connection: close", GET, ok("Proxy-Connection: close\r\nContent-Length: 0\r\n"), DONE, OK, 200, none,
     false},
    {"Proxy-Connection: keep-alive", GET,
     "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", DONE, OK, 200, none, false},
    {"close folded apart", HEAD, ok("Connection: clo\r\n se\r\n"), DONE, OK, 200, none, true},
    {"HTTP/1.0 closes", GET, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", DONE, OK, 200, none, false},
    {"HTTP/1.0 with keep-alive", GET, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", DONE,
     OK, 200, none, true},
    // Interim responses.
    {"100 then 200", GET, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", DONE, OK, 200,
     none, true},
    {"103 then 302", GET,
     "HTTP/1.1 103 Early Hints\r\nLocation: /early\r\nConnection: close\r\n\r\nHTTP/1.1 302 Found\r\nLocation: "
     "/late\r\nContent-Length: 0\r\n\r\n",
     DONE, OK, 302, "/late", true},
    {"101 is final", GET, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nother", DONE, OK, 101, none, false, 5},
    {"only interim", GET, "HTTP/1.1 100 Continue\r\n\r\n", MORE, OK, 0, none, false},
    // Location.
    {"location", GET, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", DONE, OK, 302, "/next",
     true},
    {"the first location", HEAD, "HTTP/1.1 301 Moved\r\nlocation:  /a \t\r\nLOCATION: /b\r\n\r\n", DONE, OK, 301, "/a",
     true},
    {"folded location", HEAD, "HTTP/1.1 301 Moved\r\nLocation: /a \r\n  b \r\n\t\r\n c\r\n\r\n", DONE, OK, 301,
     "/a b c", true},
    {"location from a fold", HEAD, "HTTP/1.1 301 Moved\r\nLocation:\r\n /a\r\n\r\n", DONE, OK, 301, "/a", true},
    {"empty location", HEAD, "HTTP/1.1 302 Found\r\nLocation: \r\n\r\n", DONE, OK, 302, "", true},
    {"location of a 200", HEAD, ok("Location: /x\r\n"), DONE, OK, 200, "/x", true},
    // The status line.
    {"no reason", HEAD, "HTTP/1.1 200\r\n\r\n", DONE, OK, 200, none, true},
    {"blank, no reason", HEAD, "HTTP/1.1 404 \r\n\r\n", DONE, OK, 404, none, true},
    {"blanks between words", HEAD, "HTTP/1.1 \t 500\t Oops \x80\x01 \r\n\r\n", DONE, OK, 500, none, true},
    {"a later minor version", HEAD, "HTTP/1.2 200 OK\r\n\r\n", DONE, OK, 200, none, true},
    {"code 999", HEAD, "HTTP/1.1 999 Odd\r\n\r\n", DONE, OK, 999, none, true},
    {"bare LF everywhere", GET, "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", DONE, OK, 200, none, true, 0, 2},
    {"not HTTP", GET, "garbage\r\n\r\n", FAIL, ResponseError::NotHttp, 0, none, false, 10},
    {"TLS alert", GET, std::string("\x15\x03\x01\x00\x02\x02\x46", 7), FAIL, ResponseError::NotHttp, 0, none, false, 6},
    {"lower-case name", GET, "http/1.1 200 OK\r\n\r\n", FAIL, ResponseError::NotHttp, 0, none, false, 18},
    {"leading empty line", GET, "\r\nHTTP/1.1 200 OK\r\n\r\n", FAIL, ResponseError::NotHttp, 0, none, false, 20},
    {"HTTP/2.0", GET, "HTTP/2.0 200 OK\r\n\r\n", FAIL, ResponseError::UnsupportedVersion, 0, none, false, 11},
    {"HTTP/0.9", GET, "HTTP/0.9 200 OK\r\n\r\n", FAIL, ResponseError::UnsupportedVersion, 0, none, false, 11},
    {"HTTP/2", GET, "HTTP/2 200\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 7},
    {"HTTP/1.10", GET, "HTTP/1.10 200 OK\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 11},
    {"two digits", GET, "HTTP/1.1 20 OK\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 6},
    {"four digits", GET, "HTTP/1.1 2000 OK\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 7},
    {"code below 100", GET, "HTTP/1.1 099 OK\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 7},
    {"no blank before the code", GET, "HTTP/1.1200 OK\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 9},
    {"no code", GET, "HTTP/1.1\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none, false, 3},
    {"bare CR in the status line", GET, "HTTP/1.1 200 OK\rX: y\r\n\r\n", FAIL, ResponseError::BadStatusLine, 0, none,
     false, 7},
    {"NUL in the reason", GET, std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20), FAIL, ResponseError::BadStatusLine, 0,
     none, false, 5},
    // Field lines.
    {"blank before the colon", GET, ok("Content-Length : 5\r\n"), FAIL, ResponseError::BadHeaderField, 0, none, false,
     7},
    {"line without a colon", GET, ok("Content-Length\r\n"), FAIL, ResponseError::BadHeaderField, 0, none, false, 3},
    {"empty name", GET, ok(": x\r\n"), FAIL, ResponseError::BadHeaderField, 0, none, false, 6},
    {"fold right after the status line", GET, "HTTP/1.1 200 OK\r\n X: y\r\n\r\n", FAIL, ResponseError::BadHeaderField,
     0, none, false, 8},
    {"NUL in a value", GET, ok(std::string("X: a\0b\r\n", 8)), FAIL, ResponseError::BadHeaderField, 0, none, false, 5},
    {"bare CR in a value: a blank", HEAD, "HTTP/1.1 302 Found\r\nLocation: /a\rb\r\r\nConnection: x,\rclose\r\n\r\n",
     DONE, OK, 302, "/a b", false},
    {"bare CR for the empty line", GET, ok("X: a\r\n\rb"), FAIL, ResponseError::BadHeaderField, 0, none, false, 2},
    {"any other bytes in values", HEAD, ok("X: caf\xc3\xa9 \x01\x7f\r\nY:\r\nZ:\t\r\n"), DONE, OK, 200, none, true},
    // CONNECT: a final head ends the reply, and a 2xx opens the tunnel.
    {"tunnel", CONNECT, "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", DONE, OK, 200, none, false, 3},
    {"tunnel, length ignored", CONNECT, "HTTP/1.0 204 OK\r\nContent-Length: 10\r\n\r\n", DONE, OK, 204, none, false},
    {"tunnel refused", CONNECT, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\nabc", DONE, OK,
     407, none, false, 3},
};

TEST(H1Response, ReadsEveryCaseAlikeHoweverItArrives) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Seen s = readEveryWay(c.kind, c.bytes);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.error, c.error) << http::describe(s.error);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.location, c.location);
        EXPECT_EQ(s.keep, c.keep);
        EXPECT_EQ(c.bytes.size() - s.taken, c.left);
        EXPECT_EQ(s.extra, c.status == DONE && c.left > 0);
        EXPECT_EQ(s.body, c.body);
        EXPECT_EQ(s.headersComplete, c.code != 0);
    }
}

TEST(H1Response, ConnectionOptionsSayWhoAskedToClose) {
    Seen response = readWhole(GET, ok("Connection: close\r\nContent-Length: 0\r\n"));
    EXPECT_TRUE(response.close);
    ResponseReader request(GET, true);
    std::string bytes = ok("Content-Length: 0\r\n");
    EXPECT_EQ(request.feed(bytes), bytes.size());
    EXPECT_TRUE(request.closeRequested());
    EXPECT_FALSE(request.keepAlive());
    EXPECT_FALSE(readWhole(GET, bytes).close);
}

struct EndCase {
    const char* what;
    RequestKind kind;
    std::string bytes;
    Status status;  // after finish()
    ResponseError error;
    bool headersComplete;
};

// What the peer's close makes of what came before it.
const EndCase endCases[] = {
    {"nothing at all", GET, "", FAIL, ResponseError::Eof, false},
    {"part of the name", HEAD, "HTT", FAIL, ResponseError::UnexpectedEof, false},
    {"the status line", GET, "HTTP/1.1 200 OK", FAIL, ResponseError::UnexpectedEof, false},
    {"the status line and its end", GET, "HTTP/1.1 200 OK\r\n", FAIL, ResponseError::UnexpectedEof, false},
    {"part of a field", GET, ok("Content-Length: 0\r\nX-Cut: sh").substr(0, 48), FAIL, ResponseError::UnexpectedEof,
     false},
    {"an interim response", GET, "HTTP/1.1 100 Continue\r\n\r\n", FAIL, ResponseError::UnexpectedEof, false},
    {"part of the body", GET, ok("Content-Length: 10\r\n", "hello"), FAIL, ResponseError::UnexpectedEof, true},
    {"part of a chunked body", GET, ok("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), FAIL,
     ResponseError::UnexpectedEof, true},
    {"a body to the close", GET, ok("", "hello"), DONE, OK, true},
    {"a complete response", GET, ok("Content-Length: 0\r\n"), DONE, OK, true},
    {"a failed one", GET, "nonsense", FAIL, ResponseError::NotHttp, false},
};

TEST(H1Response, TheEndOfTheConnectionTellsNothingFromSomething) {
    for (const EndCase& c : endCases) {
        SCOPED_TRACE(c.what);
        ResponseReader r(c.kind);
        r.feed(c.bytes);
        EXPECT_EQ(r.finish(), c.status);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.headersComplete(), c.headersComplete);
        EXPECT_EQ(r.started(), !c.bytes.empty());
        EXPECT_FALSE(r.keepAlive());
        EXPECT_EQ(r.finish(), c.status) << "a second finish changes nothing";
    }
}

TEST(H1Response, TellsHowMuchOfALengthBodyIsLeft) {
    ResponseReader r(GET);
    EXPECT_EQ(r.bodyRemaining(), std::nullopt);
    std::string head = ok("Content-Length: 5000\r\n");
    r.feed(head);
    EXPECT_EQ(r.bodyRemaining(), 5000u);
    r.feed(std::string(2048, 'x'));
    EXPECT_EQ(r.bodyRemaining(), 2952u);
    EXPECT_EQ(r.bodyReceived(), 2048u);

    EXPECT_EQ(readWhole(HEAD, ok("Content-Length: 5000\r\n")).remaining, 0u);
    EXPECT_EQ(readWhole(GET, ok("Transfer-Encoding: chunked\r\n", "5\r\nab")).remaining, std::nullopt);
    EXPECT_EQ(readWhole(GET, ok("", "ab")).remaining, std::nullopt);
}

TEST(H1Response, ALongBodyGoesByInOneStep) {
    ResponseReader r(GET);
    std::string bytes = ok("Content-Length: 300000\r\n", std::string(300000, 'x'));
    EXPECT_EQ(r.feed(bytes), bytes.size());
    EXPECT_EQ(r.status(), DONE);
    EXPECT_TRUE(r.keepAlive());
}

std::string headOfSize(std::size_t size) {
    std::string start = "HTTP/1.1 200 OK\r\nX: ";
    std::string end = "\r\nContent-Length: 0\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'h') + end;
}

TEST(H1Response, AHeadMayHoldTenMebibytesWhateverItsLines) {
    // One line of 4 MiB (tests/e2e/test_faults.py sends one) is read like any other.
    Seen huge = readWhole(HEAD, "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(4 << 20, 'h') + "\r\n\r\n");
    EXPECT_EQ(huge.status, DONE);
    EXPECT_TRUE(huge.keep);

    std::string full = headOfSize(ResponseReader::maxHeadBytes);
    ASSERT_EQ(full.size(), ResponseReader::maxHeadBytes);
    EXPECT_EQ(readWhole(GET, full).status, DONE);
    std::string over = headOfSize(ResponseReader::maxHeadBytes + 1);
    Seen refused = readWhole(GET, over);
    EXPECT_EQ(refused.status, FAIL);
    EXPECT_EQ(refused.error, ResponseError::HeadTooLarge);
    EXPECT_EQ(refused.taken, ResponseReader::maxHeadBytes + 1);
}

TEST(H1Response, TheLimitCountsEveryHeadAndTheTrailersApart) {
    constexpr std::size_t limit = 128;
    std::string head = headOfSize(limit);
    EXPECT_EQ(readEveryWay(GET, head, limit).status, DONE);
    EXPECT_EQ(readEveryWay(GET, headOfSize(limit + 1), limit).error, ResponseError::HeadTooLarge);
    // An interim head counts towards the final one's limit.
    std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(readEveryWay(GET, interim + headOfSize(limit - interim.size()), limit).status, DONE);
    EXPECT_EQ(readEveryWay(GET, interim + headOfSize(limit - interim.size() + 1), limit).error,
              ResponseError::HeadTooLarge);
    // The trailers have a limit of their own.
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
    std::string trailers = "T: " + std::string(limit - 7, 't') + "\r\n\r\n";
    ASSERT_EQ(trailers.size(), limit);
    EXPECT_EQ(readEveryWay(GET, chunked + trailers, limit).status, DONE);
    EXPECT_EQ(readEveryWay(GET, chunked + "T: t" + trailers.substr(3), limit).error, ResponseError::TrailersTooLarge);
}

TEST(H1Response, ErrorsAreShortLines) {
    const ResponseError all[] = {
        ResponseError::Eof,
        ResponseError::UnexpectedEof,
        ResponseError::NotHttp,
        ResponseError::BadStatusLine,
        ResponseError::UnsupportedVersion,
        ResponseError::BadHeaderField,
        ResponseError::HeadTooLarge,
        ResponseError::BadContentLength,
        ResponseError::BadChunkSize,
        ResponseError::BadChunkedBody,
        ResponseError::BadTrailerField,
        ResponseError::TrailersTooLarge,
    };
    for (ResponseError e : all) {
        std::string_view text = http::describe(e);
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size(), 40u);
        EXPECT_EQ(text.find('\n'), std::string_view::npos);
    }
    EXPECT_EQ(http::describe(ResponseError::NotHttp), "malformed HTTP response");
    EXPECT_EQ(http::describe(ResponseError::Eof), "EOF");
    EXPECT_EQ(http::describe(ResponseError::UnexpectedEof), "unexpected EOF");
}

struct TunnelCase {
    const char* what;
    std::string bytes;
    bool finished;  // the proxy closed the connection after the bytes
    http::ConnectReplyReader::Status status;
    std::string cause;
    std::size_t left;
};

using Tunnel = http::ConnectReplyReader::Status;

// The failure texts operators already know from the probe's lines.
const TunnelCase tunnelCases[] = {
    {"200", "HTTP/1.1 200 Connection established\r\n\r\n", false, Tunnel::Open, "", 0},
    {"any 2xx", "HTTP/1.0 299 Fine\r\nProxy-Agent: x\r\n\r\n\x16\x03", false, Tunnel::Open, "", 2},
    {"interim first", "HTTP/1.1 100 Wait\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, Tunnel::Open, "", 0},
    {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", false, Tunnel::Failed,
     "CONNECT tunnel failed, response 407", 0},
    {"502 with a body", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nabc", false, Tunnel::Failed,
     "CONNECT tunnel failed, response 502", 3},
    {"closed at once", "", true, Tunnel::Failed, "Proxy CONNECT aborted", 0},
    {"closed inside the head", "HTTP/1.1 200 OK", true, Tunnel::Failed, "Proxy CONNECT aborted", 0},
    {"not HTTP", "garbage\r\n\r\n", false, Tunnel::Failed, "CONNECT tunnel failed, malformed HTTP response", 10},
    {"head unfinished", "HTTP/1.1 200 OK\r\n", false, Tunnel::Incomplete, "", 0},
};

TEST(ConnectReply, A2xxOpensTheTunnelAndAnythingElseFailsInTodaysWords) {
    for (const TunnelCase& c : tunnelCases) {
        SCOPED_TRACE(c.what);
        http::ConnectReplyReader r;
        std::size_t taken = r.feed(c.bytes);
        if (c.finished) {
            r.finish();
        }
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.cause(), c.cause);
        EXPECT_EQ(c.bytes.size() - taken, c.left);
    }
}

}  // namespace
