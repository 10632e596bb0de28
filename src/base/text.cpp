/*
 * Byte-wise text helpers built on the inline ASCII functions of the header, so none depends on the
 * locale.
 */
#include "base/text.h"

namespace base {

bool allDigits(std::string_view text) {
    for (char c : text) {
        if (!isDigit(c)) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text, std::string_view blanks) {
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        return {};
    }
    // A non-blank byte exists here, so the second search succeeds too: "  ab " gives start 2, last
    // 3, length 2. The result views the caller's bytes.
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

std::string asciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) {
        return false;
    }
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        // Only `text` is folded, so a capital in `lowerPrefix` never matches.
        if (asciiLower(text[i]) != lowerPrefix[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace base
