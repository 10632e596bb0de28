/*
 * Appends text, numbers and quoted values to a fixed buffer. Everything goes through add(char),
 * the one place that writes and checks the bound, and each call returns the line for chaining.
 */
#include "line.h"

namespace nft {

Line& Line::add(std::string_view text) {
    for (char c : text) {
        add(c);
    }
    return *this;
}

Line& Line::add(char c) {
    // A full line silently drops further characters, so len_ never passes capacity.
    if (len_ < capacity) {
        buf_[len_++] = c;
    }
    return *this;
}

Line& Line::addNumber(unsigned long value) {
    char digits[24];
    std::size_t n = 0;
    // Runs at least once, so 0 prints as "0". Digits come lowest first: 120 is stored as 0, 2, 1
    // and written backwards.
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        add(digits[--n]);
    }
    return *this;
}

Line& Line::addQuoted(std::string_view value) {
    // Enough to recognise the value; the message stays one readable line.
    constexpr std::size_t shown = 80;
    static constexpr char hex[] = "0123456789abcdef";
    add('"');
    for (std::size_t i = 0; i < value.size() && i < shown; ++i) {
        auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '"' || byte == '\\') {
            add('\\').add(static_cast<char>(byte));
        } else if (byte < 0x20 || byte >= 0x7f) {
            add("\\x").add(hex[byte >> 4]).add(hex[byte & 0xf]);
        } else {
            add(static_cast<char>(byte));
        }
    }
    if (value.size() > shown) {
        add("...");
    }
    return add('"');
}

}  // namespace nft
