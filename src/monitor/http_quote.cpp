#include "monitor/http_quote.h"

#include <cstdint>

namespace http {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char byte) {
    out += "\\x";
    out += hexDigits[byte >> 4];
    out += hexDigits[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0 when there is none;
// `rune` receives its code point.
size_t utf8Sequence(std::string_view text, std::uint32_t& rune) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = 0;
    std::uint32_t minimum = 0;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and 0x80 to 0xbf are continuation
    // bytes, so none of them may lead.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        rune = lead & 0x1fu;
        minimum = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        rune = lead & 0x0fu;
        minimum = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        rune = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80) {
            return 0;
        }
        rune = (rune << 6) | (byte(i) & 0x3fu);
    }
    // Rejects what passes the byte checks: e0 80 80 decodes to 0, below 0x800; ed a0 80 to the
    // surrogate 0xd800; f4 90 80 80 to 0x110000.
    if (rune < minimum || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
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
                    if (c < 0x20 || c == 0x7f) {
                        appendByteEscape(out, c);
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        std::uint32_t rune = 0;
        size_t length = utf8Sequence(text.substr(i), rune);
        if (length == 0) {
            // Only one byte is consumed, so a quotation mark after a truncated sequence is still
            // seen and escaped.
            appendByteEscape(out, c);
            ++i;
        } else if (rune < 0xa0) {
            // The C1 controls: as invisible as the C0 ones.
            out += "\\u00";
            out += hexDigits[rune >> 4];
            out += hexDigits[rune & 0xf];
            i += length;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    out += '"';
    return out;
}

std::string quotedServerText(std::string_view text) {
    constexpr size_t quotedBytes = 100;
    // The limit counts bytes before escaping: 100 bytes of 0x01 give 402 characters. A sequence
    // split by the cut comes out as \x escapes.
    return quoted(text.substr(0, quotedBytes));
}

}  // namespace http
