/*
 * Renders arbitrary bytes as a double-quoted string in which control and invisible characters show
 * as escapes. quoteText cuts the input to its limit and walks it: ASCII is escaped by a switch,
 * while higher bytes go through decodeUtf8, which separates whole characters from stray bytes, and
 * then through invisible, which selects those to be shown by number. Each round consumes at least
 * one byte, so the walk ends.
 */
#include "base/quote.h"

#include <cstdint>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t value, int digits) {
    // Highest digit first: 0x1F with two digits is shifted by 4, then by 0, and gives 1f.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        out += kHex[value >> shift & 0xF];
    }
}

// Characters beyond ASCII that show nothing or can be mistaken for others: C1 controls,
// spaces other than the blank, format and direction controls, non-characters.
bool invisible(std::uint32_t c) {
    return (c >= 0x80 && c <= 0xA0) || c == 0xAD || c == 0x61C || c == 0x1680 || c == 0x180E ||
           (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) ||
           c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF ||
           (c >= 0xE0000 && c <= 0xE007F);
}

// Decodes one UTF-8 sequence at text[pos]; its length, or 0 when the bytes are not UTF-8.
std::size_t decodeUtf8(std::string_view text, std::size_t pos, std::uint32_t& c) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t length = 0;
    std::uint32_t min = 0;
    // 80 to BF are continuation bytes, C0 and C1 could only begin overlong forms of ASCII, and
    // leads above F4 would exceed 10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, c = lead & 0x1Fu, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, c = lead & 0x0Fu, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, c = lead & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 gives E9.
        c = c << 6 | (next & 0x3Fu);
    }
    // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are no
    // characters of their own and are refused too.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string quoteText(std::string_view text, std::size_t limit) {
    // The limit counts bytes and may split a character; what is left of it then comes out as \x
    // escapes.
    text = text.substr(0, limit);
    std::string out = "\"";
    for (std::size_t pos = 0; pos < text.size();) {
        auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            ++pos;
            switch (byte) {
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
                    if (byte < 0x20 || byte == 0x7F) {
                        out += "\\x";
                        appendHex(out, byte, 2);
                    } else {
                        out += static_cast<char>(byte);
                    }
            }
            continue;
        }
        std::uint32_t c = 0;
        std::size_t length = decodeUtf8(text, pos, c);
        if (length == 0) {
            out += "\\x";
            appendHex(out, byte, 2);
            // Skipping just the one byte lets a valid character right after a stray byte still be
            // decoded.
            ++pos;
        } else if (invisible(c)) {
            out += c > 0xFFFF ? "\\U" : "\\u";
            appendHex(out, c, c > 0xFFFF ? 8 : 4);
            pos += length;
        } else {
            out.append(text.substr(pos, length));
            pos += length;
        }
    }
    out += '"';
    return out;
}

}  // namespace base
