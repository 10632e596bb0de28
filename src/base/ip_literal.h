#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// True for a literal IPv4 address in strict dotted decimal or a literal IPv6 address
// without a zone; whichever of "." and ":" comes first decides which is expected.
bool isIPLiteral(std::string_view text);

// A configured address, parsed once: its text as the file gave it (for the log and for pfctl) and
// its binary form (for the socket calls).
struct IpAddress {
    std::string text;
    sockaddr_storage binary{};  // family and address; the port is left 0
    bool v6() const { return binary.ss_family == AF_INET6; }
};

// The address for an IP literal, nothing for any other text.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// A socket address for `address` and `port`, and its length.
socklen_t socketAddress(const IpAddress& address, std::uint16_t port, sockaddr_storage& out);

}  // namespace base
