/*
 * Takes the reply one byte at a time and gathers it into a line; each LF hands that line to
 * takeLine, which settles the status or leaves it Incomplete for the next line. All progress is
 * kept in the reader, so a reply may be split anywhere between calls. A settled status never goes
 * back to Incomplete, so one reader serves one reply.
 */
#include "probes/smtp_reply.h"

#include "base/quote.h"

namespace probes {

namespace {

constexpr std::size_t quotedBytes = 100;

bool inRange(char c, char low, char high) { return c >= low && c <= high; }

// "CODE", "CODE text" or "CODE-text", CODE from 200 to 559 with a second digit up to 5.
bool hasCode(const std::string& line) {
    return line.size() >= 3 && inRange(line[0], '2', '5') && inRange(line[1], '0', '5') && inRange(line[2], '0', '9') &&
           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

std::size_t SmtpReplyReader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (status_ == Status::Incomplete && taken < bytes.size()) {
        char c = bytes[taken++];
        // Counted before the byte is examined: byte 4097 settles the reply as too long even when
        // it is the closing LF.
        if (++total_ > maxReplyBytes) {
            status_ = Status::ReplyTooLong;
        } else if (c == '\n') {
            takeLine();
        } else {
            line_.push_back(c);
            // One byte past the limit may still be the CR of a CRLF.
            if (line_.size() > maxLineBytes + 1) {
                status_ = Status::LineTooLong;
            }
        }
    }
    return taken;
}

void SmtpReplyReader::takeLine() {
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // 512 characters and a CR are 512 by now and pass; 513 without a CR got through feed and fail
    // here.
    if (line.size() > maxLineBytes) {
        status_ = Status::LineTooLong;
        return;
    }
    // Kept before the code check, so that cause() can quote a malformed first line.
    if (++lines_ == 1) {
        firstLine_ = line;
    }
    if (!hasCode(line)) {
        status_ = Status::Malformed;
        return;
    }
    int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (lines_ == 1) {
        code_ = code;
    } else if (code != code_) {
        status_ = Status::Malformed;
        return;
    }
    if (line.size() == 3 || line[3] == ' ') {
        status_ = Status::Complete;
    }
}

std::string SmtpReplyReader::cause() const {
    switch (status_) {
        case Status::LineTooLong: return "reply line too long";
        case Status::ReplyTooLong: return "reply too long";
        default: return "unexpected reply " + base::quoteText(firstLine_, quotedBytes);
    }
}

}  // namespace probes
