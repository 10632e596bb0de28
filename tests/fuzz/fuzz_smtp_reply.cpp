// Any bytes from an SMTP server, in any pieces: the reply reader settles the same way however
// the bytes arrive, within its bounds, and its cause is one short line for the log.
//
// Input: one byte that sets the piece size, then the server's bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "fuzz_check.h"
#include "probes/smtp_reply.h"

namespace {

using probes::SmtpReplyReader;

// Feeds the bytes in pieces of `piece` bytes, as recv() may hand them over; returns the
// number taken.
std::size_t feedInPieces(SmtpReplyReader& reader, std::string_view bytes, std::size_t piece) {
    std::size_t taken = 0;
    while (taken < bytes.size()) {
        std::string_view next = bytes.substr(taken, piece);
        std::size_t n = reader.feed(next);
        FUZZ_REQUIRE(n <= next.size(), "takes no more than it was given");
        taken += n;
        if (n < next.size()) {
            FUZZ_REQUIRE(reader.status() != SmtpReplyReader::Status::Incomplete, "stops early only when settled");
            FUZZ_REQUIRE(reader.feed(bytes.substr(taken)) == 0, "takes nothing once settled");
            break;
        }
    }
    return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::size_t piece = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    SmtpReplyReader whole;
    std::size_t takenWhole = whole.feed(bytes);
    SmtpReplyReader pieces;
    std::size_t takenPieces = feedInPieces(pieces, bytes, piece);

    FUZZ_REQUIRE(takenWhole == takenPieces, "the same bytes taken however they arrive");
    FUZZ_REQUIRE(whole.status() == pieces.status(), "the same outcome however the bytes arrive");
    FUZZ_REQUIRE(whole.firstLine() == pieces.firstLine(), "the same first line");
    FUZZ_REQUIRE(takenWhole <= SmtpReplyReader::maxReplyBytes + 1, "never reads past the reply limit");
    FUZZ_REQUIRE(whole.started() == (takenWhole > 0), "started once a byte was taken");
    FUZZ_REQUIRE(whole.firstLine().size() <= SmtpReplyReader::maxLineBytes, "the first line is bounded");

    switch (whole.status()) {
        case SmtpReplyReader::Status::Complete:
            FUZZ_REQUIRE(whole.code() == pieces.code(), "the same code");
            FUZZ_REQUIRE(whole.code() >= 200 && whole.code() <= 559, "a code in range");
            FUZZ_REQUIRE(bytes[takenWhole - 1] == '\n', "a reply ends with its line end");
            break;
        case SmtpReplyReader::Status::Incomplete:
            FUZZ_REQUIRE(takenWhole == bytes.size(), "an incomplete reply took everything");
            return 0;
        default: break;
    }
    std::string cause = whole.cause();
    FUZZ_REQUIRE(cause == pieces.cause(), "the same cause");
    FUZZ_REQUIRE(fuzz::isOneLine(cause), "the cause is one line");
    FUZZ_REQUIRE(cause.size() <= 20 + 4 * 100, "the cause is short");
    // Letters beyond ASCII may stay as they are; nothing that could break or hide part of the line.
    std::string quoted = base::quoteText(bytes, std::min<std::size_t>(bytes.size(), 100));
    FUZZ_REQUIRE(fuzz::isOneLine(quoted), "quoted text is one line");
    for (char c : quoted) {
        auto byte = static_cast<unsigned char>(c);
        FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f, "quoted text holds no control character");
    }
    return 0;
}
