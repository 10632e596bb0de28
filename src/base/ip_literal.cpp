/*
 * Accepts IP literals by strict rules of its own and keeps the text together with its binary form.
 * The first separator in the text selects the IPv4 or the IPv6 check; only text that passes
 * reaches inet_pton, which fills the address. The port stays out until a socket address is asked
 * for, so one parsed address serves many ports.
 */
#include "base/ip_literal.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace base {

namespace {

// Four decimal fields of 0..255, no leading zeros, nothing around them.
bool isIPv4(std::string_view text) {
    int fields = 0;
    size_t i = 0;
    while (true) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && isDigit(text[i])) {
            // The range test after each digit keeps value at 2559 or less, so a long run of digits
            // cannot overflow the int.
            value = value * 10 + (text[i] - '0');
            if (value > 255) {
                return false;
            }
            ++i;
        }
        size_t length = i - start;
        // A lone 0 passes; 01 and the empty field in 1..2 do not.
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
    // The loop below expects a group at its start, so a leading "::" has to be consumed here.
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
    // "::" must stand for at least one group: 1:2:3:4:5:6:7:: has seven and passes, while eight
    // written groups plus "::" fail.
    return compressed ? groups < 8 : groups == 8;
}

}  // namespace

bool isIPLiteral(std::string_view text) {
    size_t dot = text.find('.');
    size_t colon = text.find(':');
    if (dot == std::string_view::npos && colon == std::string_view::npos) {
        return false;
    }
    // npos is the largest size_t, so a missing separator counts as coming last.
    if (dot < colon) {
        return isIPv4(text);
    }
    return isIPv6(text);
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    if (!isIPLiteral(text)) {
        return std::nullopt;
    }
    IpAddress address;
    // inet_pton needs a terminated string, which a string_view does not promise; this copy
    // provides it.
    address.text = std::string(text);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.binary);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.binary);
    if (inet_pton(AF_INET, address.text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, address.text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    } else {
        return std::nullopt;
    }
    return address;
}

socklen_t socketAddress(const IpAddress& address, std::uint16_t port, sockaddr_storage& out) {
    // The copy brings family and address along, so only the port is left to set, in network byte
    // order. The length returned is that of the family's own structure, not of the whole storage.
    out = address.binary;
    if (out.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    reinterpret_cast<sockaddr_in*>(&out)->sin_port = htons(port);
    return sizeof(sockaddr_in);
}

}  // namespace base
