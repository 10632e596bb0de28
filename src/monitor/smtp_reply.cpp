/*
 * Parses one SMTP reply from chunks of any size and words the cause when it is refused. Bytes
 * gather in line_ until a newline, then takeLine judges the line and either leaves the reply open,
 * completes it or fails it. status_ steers this: once it leaves Incomplete, feed takes nothing
 * more.
 */
#include "monitor/smtp_reply.h"

namespace monitor {

namespace {

constexpr std::size_t quotedBytes = 100;

bool inRange(char c, char low, char high) { return c >= low && c <= high; }

// "CODE", "CODE text" or "CODE-text", CODE from 200 to 559 with a second digit up to 5.
bool hasCode(const std::string& line) {
    return line.size() >= 3 && inRange(line[0], '2', '5') && inRange(line[1], '0', '5') &&
           inRange(line[2], '0', '9') && (line.size() == 3 || line[3] == ' ' || line[3] == '-');
}

}  // namespace

std::size_t SmtpReplyReader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (status_ == Status::Incomplete && taken < bytes.size()) {
        char c = bytes[taken++];
        // Counts line ends too, so a server sending continuation lines without end is stopped
        // here.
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
    // The caller erases just this many bytes; those behind the final newline stay for the next
    // reply.
    return taken;
}

void SmtpReplyReader::takeLine() {
    std::string line = std::move(line_);
    line_.clear();
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    // feed lets one byte past the limit through; if that byte was not a CR, the line is refused
    // here.
    if (line.size() > maxLineBytes) {
        status_ = Status::LineTooLong;
        return;
    }
    // Kept before the checks, so that cause() can quote a malformed line.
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
    // "250-text" leaves the reply open for another line, while "250 text" or a bare "250"
    // completes it.
    if (line.size() == 3 || line[3] == ' ') {
        status_ = Status::Complete;
    }
}

std::string SmtpReplyReader::cause() const {
    switch (status_) {
    case Status::LineTooLong:
        return "reply line too long";
    case Status::ReplyTooLong:
        return "reply too long";
    // Also serves a complete reply whose code the caller did not want.
    default:
        return "unexpected reply " + quoteText(firstLine_, quotedBytes);
    }
}

std::string quoteText(std::string_view text, std::size_t limit) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text.substr(0, limit)) {
        // Unsigned, or a byte such as 0xe9 could give a negative index into hex.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                out += c;
            } else {
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xf];
            }
        }
    }
    return out + "\"";
}

}  // namespace monitor
