/*
 * Turns each four characters into up to three bytes, gathering 6 bits per character in `group` and
 * writing them out when the fourth place is filled. Padding counts as a place but adds no bits,
 * and a padded group ends the data. Invalid input yields no value, never partial output.
 */
#include "config/base64.h"

#include <cstdint>

namespace config {

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0;   // characters in the current group of four
    int padding = 0;  // "=" seen in the current group
    bool finished = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            continue;
        }
        if (finished) {
            return std::nullopt;  // nothing may follow the padded last group
        }
        if (c == '=') {
            // Padding fills the third and fourth place, or only the fourth.
            if (filled < 2) {
                return std::nullopt;
            }
            ++padding;
        } else {
            int value = sextet(c);
            if (value < 0 || padding > 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        if (++filled < 4) {
            continue;
        }
        // Moves the bits to where a full group would have them: "QQ==" gathers 16 and 16, or 1040,
        // and shifting by 12 gives 0x410000, so the top byte is "A". Unused low bits are dropped
        // unchecked: "QR==" also gives "A".
        group <<= 6 * padding;
        out += static_cast<char>(group >> 16 & 0xFF);
        if (padding < 2) {
            out += static_cast<char>(group >> 8 & 0xFF);
        }
        if (padding < 1) {
            out += static_cast<char>(group & 0xFF);
        }
        finished = padding > 0;
        group = 0;
        filled = 0;
        padding = 0;
    }
    // An incomplete last group, such as "QUI" without its "=", is invalid; empty text decodes to
    // an empty string.
    if (filled != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace config
