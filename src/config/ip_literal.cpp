#include "config/ip_literal.h"

namespace config {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four decimal fields of 0..255, no leading zeros, nothing around them.
bool isIPv4(std::string_view text) {
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && isDigit(text[i])) {
            value = value * 10 + (text[i] - '0');
            if (value > 255) {
                return false;
            }
            ++i;
        }
        size_t length = i - start;
        if (length == 0 || (length > 1 && text[start] == '0')) {
            return false;
        }
        ++fields;
        if (i == text.size()) {
            return fields == 4;
        }
        if (text[i] != '.' || fields == 4) {
            return false;
        }
        ++i;
    }
}

// Groups of up to four hex digits, at most one "::", an optional dotted IPv4 tail, no zone.
bool isIPv6(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    size_t i = 0;
    if (text.starts_with("::")) {
        compressed = true;
        i = 2;
        if (i == text.size()) {
            return true;
        }
    } else if (text.starts_with(":")) {
        return false;
    }
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && isHexDigit(text[i])) {
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            // The IPv4 tail takes the place of the last two groups.
            if (!isIPv4(text.substr(start))) {
                return false;
            }
            groups += 2;
            i = text.size();
            break;
        }
        size_t length = i - start;
        if (length == 0 || length > 4) {
            return false;
        }
        ++groups;
        if (i == text.size()) {
            break;
        }
        if (text[i] != ':') {
            return false;  // a zone, a bracket, a blank, ...
        }
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            ++i;
            if (i == text.size()) {
                break;
            }
        } else if (i == text.size()) {
            return false;  // a single trailing colon
        }
    }
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

bool isIPLiteral(std::string_view text) {
    size_t dot = text.find('.');
    size_t colon = text.find(':');
    if (dot == std::string_view::npos && colon == std::string_view::npos) {
        return false;
    }
    if (dot < colon) {
        return isIPv4(text);
    }
    return isIPv6(text);
}

}  // namespace config
