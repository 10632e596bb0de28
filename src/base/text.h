#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII only, whatever the locale: protocol and file texts are compared byte by byte.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The value of a hexadecimal digit of either case; -1 for any other byte.
inline int hexDigitValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    const char lower = asciiLower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

// True when every byte is a decimal digit (so also for the empty text).
bool allDigits(std::string_view text);

// `text` without the bytes of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

std::string asciiLower(std::string_view text);

// True when `text` starts with `lowerPrefix`, ignoring the case of ASCII letters in `text`.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix);

}  // namespace base
