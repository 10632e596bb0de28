// Any bytes from an HTTP server, in any pieces: the response reader settles the same way however
// the bytes arrive (split in two at every position, or a byte at a time), bytes after the end of
// a response change nothing but the flag that says they came, and its cause is one short line.
//
// Input: one byte of settings (bits 0-1 the request: GET, HEAD, CONNECT; bits 2-3 the head
// limit: 10 MiB, 64, 200 or 1000 bytes; bit 4 the request asked to close), then the server's
// bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/connect_reply.h"
#include "http/h1_response.h"

namespace {

using http::RequestKind;
using http::ResponseReader;
using Status = ResponseReader::Status;

// Filled by position from the first input byte, so the order of the members matters.
struct Settings {
    RequestKind kind = RequestKind::Get;
    std::size_t limit = ResponseReader::maxHeadBytes;
    bool close = false;
};

// A copy of what the reader reports at one moment. It owns the location's text, so it can be
// compared after its reader is gone. The defaulted comparison covers each member, the count of
// bytes taken included.
struct Seen {
    std::size_t taken = 0;
    Status status = Status::Incomplete;
    http::ResponseError error = http::ResponseError::None;
    bool started = false;
    bool headersComplete = false;
    int code = 0;
    std::optional<std::string> location;
    bool keep = false;
    bool close = false;
    bool extra = false;
    bool tunnel = false;
    std::uint64_t body = 0;
    std::optional<std::uint64_t> remaining;

    bool operator==(const Seen&) const = default;
};

// The values are matched to the members by position; several neighbours are bools, so two swapped
// ones would still compile. Keep this list in the order of the declaration.
Seen seen(const ResponseReader& r, std::size_t taken) {
    return Seen{taken,          r.status(),       r.error(),        r.started(),        r.headersComplete(),
                r.statusCode(), r.location(),     r.keepAlive(),    r.closeRequested(), r.extraBytes(),
                r.tunnelOpen(), r.bodyReceived(), r.bodyRemaining()};
}

// Feeds the bytes in two pieces as a connection would: the second only when the first was
// taken whole. Gives what was seen before and after the peer's close.
std::pair<Seen, Seen> readSplit(const Settings& s, std::string_view bytes, std::size_t cut) {
    ResponseReader r(s.kind, s.close, s.limit);
    // A cut may run from 0 to bytes.size(); past the end, the substr(cut) below would throw. Cut 0
    // first feeds an empty piece, which must neither settle the reader nor count as a start.
    std::string_view first = bytes.substr(0, cut);
    std::size_t taken = r.feed(first);
    FUZZ_REQUIRE(taken <= first.size(), "takes no more than it was given");
    if (taken == first.size()) {
        std::size_t more = r.feed(bytes.substr(cut));
        FUZZ_REQUIRE(more <= bytes.size() - cut, "takes no more than it was given");
        taken += more;
    } else {
        FUZZ_REQUIRE(r.status() != Status::Incomplete, "stops early only when settled");
        // The rest is offered once more before the snapshot, so a settled reader that still took
        // bytes is caught here.
        FUZZ_REQUIRE(r.feed(bytes.substr(taken)) == 0, "takes nothing once settled");
    }
    // Taken before finish(), which may change the status: the pair holds the state with the
    // connection open, then after its close.
    Seen before = seen(r, taken);
    r.finish();
    return {before, seen(r, taken)};
}

// Gives the same pair as readSplit, so the two can be compared directly. The loop ends at the
// first refused byte, which has by then been offered to the reader, so it can raise the
// extra-bytes flag as the rest of a whole reading does.
std::pair<Seen, Seen> readByteByByte(const Settings& s, std::string_view bytes) {
    ResponseReader r(s.kind, s.close, s.limit);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::size_t n = r.feed(bytes.substr(i, 1));
        taken += n;
        if (n == 0) {
            FUZZ_REQUIRE(r.status() != Status::Incomplete, "refuses a byte only when settled");
            break;
        }
    }
    Seen before = seen(r, taken);
    r.finish();
    return {before, seen(r, taken)};
}

// Rules that one snapshot must keep by itself, whether taken before or after the close, so they
// hold for both halves of a pair.
void requireConsistent(const Seen& s, const Settings& settings, std::string_view bytes) {
    FUZZ_REQUIRE((s.status == Status::Failed) == (s.error != http::ResponseError::None), "an error iff failed");
    FUZZ_REQUIRE(s.status != Status::Incomplete || s.taken == bytes.size(), "incomplete only when all was taken");
    FUZZ_REQUIRE(s.status != Status::Complete || s.headersComplete, "complete only after the headers");
    FUZZ_REQUIRE(s.started == !bytes.empty(), "started once a byte came");
    if (s.headersComplete) {
        FUZZ_REQUIRE(s.code >= 100 && s.code <= 999, "a status code in range");
        // Integer division picks out the class: 103 / 100 is 1 and fails, 204 / 100 is 2 and
        // passes. 101 is the one exception, as it ends the HTTP exchange on the connection.
        FUZZ_REQUIRE(s.code / 100 != 1 || s.code == 101, "no interim response is final");
    } else {
        FUZZ_REQUIRE(s.code == 0 && !s.location && !s.remaining && s.body == 0, "nothing known before the headers");
    }
    FUZZ_REQUIRE(!s.location || s.location->size() <= bytes.size(), "the location is taken from the bytes");
    // A location that is present but empty is allowed, and has no first or last character to look
    // at.
    if (s.location && !s.location->empty()) {
        char first = s.location->front();
        char last = s.location->back();
        FUZZ_REQUIRE(first != ' ' && first != '\t' && last != ' ' && last != '\t', "the location is trimmed");
    }
    FUZZ_REQUIRE(!s.keep || (s.status == Status::Complete && !s.extra && !s.close), "kept only when clean");
    FUZZ_REQUIRE(!s.tunnel || settings.kind == RequestKind::Connect, "a tunnel only after CONNECT");
    // One way only: the flag may also be set when the request did not ask to close.
    FUZZ_REQUIRE(!settings.close || s.close, "the request's close counts");
    FUZZ_REQUIRE(s.body <= bytes.size(), "the body is taken from the bytes");
    FUZZ_REQUIRE(!s.extra || s.status == Status::Complete, "extra bytes only after a complete response");
    std::string_view cause = http::describe(s.error);
    FUZZ_REQUIRE(fuzz::isOneLine(cause) && cause.size() < 40, "the cause is one short line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Two bits give an index of 0 to 3, so each table needs four entries; GET fills the spare one.
    static constexpr RequestKind kinds[] = {RequestKind::Get, RequestKind::Head, RequestKind::Connect,
                                            RequestKind::Get};
    static constexpr std::size_t limits[] = {ResponseReader::maxHeadBytes, 64, 200, 1000};
    // For example 0x16 gives index 2 (CONNECT), then 0x16 >> 2 = 5 and 5 & 3 = 1 (64 bytes), and
    // bit 4 is set, so close is true.
    Settings settings{kinds[data[0] & 3], limits[(data[0] >> 2) & 3], (data[0] & 16) != 0};
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    // The reference for the comparisons below: with the cut at the end, the first piece is
    // everything and the second is empty.
    auto [whole, wholeEnded] = readSplit(settings, bytes, bytes.size());
    requireConsistent(whole, settings, bytes);
    requireConsistent(wholeEnded, settings, bytes);
    FUZZ_REQUIRE(wholeEnded.status != Status::Incomplete, "the close settles the response");
    FUZZ_REQUIRE(!wholeEnded.keep, "a closed connection is not kept");
    FUZZ_REQUIRE(bytes.empty() || wholeEnded.error != http::ResponseError::Eof, "EOF only without a byte");

    // The cut at bytes.size() is left out because it is the reference itself. Each cut reads the
    // input anew, so the work grows with the square of its length.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        auto [split, splitEnded] = readSplit(settings, bytes, cut);
        FUZZ_REQUIRE(split == whole, "the same reading wherever the bytes are split");
        FUZZ_REQUIRE(splitEnded == wholeEnded, "the same end wherever the bytes are split");
    }
    auto [single, singleEnded] = readByteByByte(settings, bytes);
    FUZZ_REQUIRE(single == whole && singleEnded == wholeEnded, "the same reading a byte at a time");

    // What follows a settled response is not read: it changes nothing but the extra-bytes flag.
    if (whole.status != Status::Incomplete) {
        // The tail is a complete response of its own, so a reader that went on past the end would
        // show a different code, body or count. An incomplete response is excluded above, since it
        // could rightly take the tail as its continuation.
        std::string tailed(bytes);
        tailed += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        Seen withTail = readSplit(settings, tailed, tailed.size()).first;
        Seen expected = whole;
        // Only a complete response reports extra bytes; a failed one keeps the flag false. Extra
        // bytes also rule out keeping the connection, hence the next line.
        expected.extra = whole.status == Status::Complete;
        expected.keep = false;
        FUZZ_REQUIRE(withTail == expected, "bytes after the end are not read");
    }

    // The CONNECT reply reader, with the reader's own limit.
    if (settings.kind == RequestKind::Connect && settings.limit == ResponseReader::maxHeadBytes) {
        // This reader is given no limit, so its count can match the reference only when that used
        // the default one too.
        http::ConnectReplyReader reply;
        FUZZ_REQUIRE(reply.feed(bytes) == whole.taken, "the CONNECT reply takes what the reader takes");
        using Tunnel = http::ConnectReplyReader::Status;
        Tunnel status = reply.status();
        FUZZ_REQUIRE((status == Tunnel::Open) == whole.tunnel, "open exactly when a 2xx came");
        // The open state is tested first: only then is a byte sure to have been taken, so that the
        // index is valid.
        FUZZ_REQUIRE(status != Tunnel::Open || bytes[whole.taken - 1] == '\n', "the tunnel starts after the head");
        reply.finish();
        std::string cause = reply.cause();
        FUZZ_REQUIRE(fuzz::isOneLine(cause) && cause.size() < 80, "the CONNECT failure is one short line");
        FUZZ_REQUIRE(reply.status() != Tunnel::Incomplete, "the close settles the reply");
        FUZZ_REQUIRE((reply.status() == Tunnel::Failed) == !cause.empty(), "a cause iff failed");
    }
    return 0;
}
