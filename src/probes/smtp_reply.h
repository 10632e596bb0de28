#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace probes {

// Reads one SMTP reply from bytes as they arrive, within fixed bounds, so that a server can
// neither make the probe buffer without limit nor slip a second line into a log message.
//
// A reply is one or more lines that all carry the same three-digit code (first digit 2-5,
// second 0-5): "CODE-text" lines continue it, a "CODE text" or bare "CODE" line ends it.
// A line ends in CRLF or in a bare LF. A line may hold at most maxLineBytes before its line
// end, and the whole reply, line ends included, at most maxReplyBytes.
class SmtpReplyReader {
public:
    static constexpr std::size_t maxLineBytes = 512;
    static constexpr std::size_t maxReplyBytes = 4096;

    enum class Status {
        Incomplete,  // more bytes are needed
        Complete,    // code() and firstLine() hold the reply
        Malformed,   // a line without a code, or with a code other than the first line's
        LineTooLong,
        ReplyTooLong,
    };

    // Takes bytes up to the end of the reply or up to the fault, and returns how many it
    // took; the rest belongs to whatever follows. Takes nothing once the status is settled.
    std::size_t feed(std::string_view bytes);

    Status status() const { return status_; }
    // True once any byte of the reply has been taken.
    bool started() const { return total_ > 0; }
    // The reply's code, once it is Complete.
    int code() const { return code_; }
    // The first line without its line end, once it has been read in full.
    const std::string& firstLine() const { return firstLine_; }

    // The cause for a probe message: "unexpected reply \"...\"" (quoting firstLine()),
    // "reply line too long" or "reply too long". For a Complete reply it is the
    // unexpected-reply text, to be used when the code is not the one wanted.
    std::string cause() const;

private:
    void takeLine();

    Status status_ = Status::Incomplete;
    std::string line_;
    std::string firstLine_;
    std::size_t total_ = 0;
    std::size_t lines_ = 0;
    int code_ = 0;
};
}  // namespace probes
