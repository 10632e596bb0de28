#include "http/socks5.h"

#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "base/ip_literal.h"

namespace http {

namespace {

constexpr char version = 0x05;
constexpr char passwordVersion = 0x01;
constexpr char noAuthentication = 0x00;
constexpr char usernamePassword = 0x02;
constexpr std::uint8_t noAcceptableMethods = 0xff;
constexpr std::size_t maxField = 255;

std::string hexByte(std::uint8_t byte) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
}

// RFC 1928, 6.
const char* replyMeaning(std::uint8_t code) {
    switch (code) {
        case 0x01: return "general SOCKS server failure";
        case 0x02: return "connection not allowed by ruleset";
        case 0x03: return "network unreachable";
        case 0x04: return "host unreachable";
        case 0x05: return "connection refused";
        case 0x06: return "TTL expired";
        case 0x07: return "command not supported";
        case 0x08: return "address type not supported";
        default: return nullptr;
    }
}

void appendLengthAndBytes(std::string& out, std::string_view bytes) {
    out.push_back(static_cast<char>(bytes.size()));
    out.append(bytes);
}

}  // namespace

std::string socks5Greeting(bool offerPassword) {
    if (offerPassword) {
        return std::string{version, 2, noAuthentication, usernamePassword};
    }
    return std::string{version, 1, noAuthentication};
}

base::Result<std::string> socks5PasswordRequest(std::string_view user, std::string_view password) {
    if (user.size() > maxField) {
        return base::makeError("socks5 proxy: user name too long");
    }
    if (password.size() > maxField) {
        return base::makeError("socks5 proxy: password too long");
    }
    std::string out;
    out.reserve(3 + user.size() + password.size());
    out.push_back(passwordVersion);
    appendLengthAndBytes(out, user);
    appendLengthAndBytes(out, password);
    return out;
}

base::Result<std::string> socks5ConnectRequest(std::string_view host, std::uint16_t port) {
    std::string out{version, 0x01, 0x00};
    std::optional<base::IpAddress> address;
    if (base::isIPLiteral(host)) {
        address = base::parseIpAddress(host);
    }
    if (address && address->v6()) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address->binary);
        out.push_back(0x04);
        out.append(reinterpret_cast<const char*>(&a.sin6_addr), 16);
    } else if (address) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address->binary);
        out.push_back(0x01);
        out.append(reinterpret_cast<const char*>(&a.sin_addr), 4);
    } else if (host.empty()) {
        return base::makeError("socks5 proxy: empty host name");
    } else if (host.size() > maxField) {
        return base::makeError("socks5 proxy: host name too long");
    } else {
        out.push_back(0x03);
        appendLengthAndBytes(out, host);
    }
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xff));
    return out;
}

std::size_t Socks5ReplyReader::feed(std::string_view bytes) {
    std::size_t taken = 0;
    while (status_ == Status::Incomplete && taken < bytes.size()) {
        auto byte = static_cast<std::uint8_t>(bytes[taken++]);
        if (!takeByte(byte)) {
            break;
        }
        ++read_;
    }
    return taken;
}

Socks5ReplyReader::Status Socks5ReplyReader::finish() {
    if (status_ == Status::Incomplete) {
        fail(read_ == 0 ? Socks5Error::Eof : Socks5Error::UnexpectedEof);
    }
    return status_;
}

void Socks5ReplyReader::fail(Socks5Error error) {
    status_ = Status::Failed;
    error_ = error;
}

// One byte of the reply; false when it settles the reply as failed.
bool Socks5ReplyReader::takeByte(std::uint8_t byte) {
    if (read_ == 0) {
        std::uint8_t expected = reply_ == Reply::PasswordStatus ? passwordVersion : version;
        if (byte != expected) {
            fail(reply_ == Reply::PasswordStatus ? Socks5Error::NotPasswordReply : Socks5Error::NotSocks5);
            return false;
        }
        return true;
    }
    switch (reply_) {
        case Reply::MethodSelection:
            method_ = byte;
            if (byte == noAcceptableMethods) {
                fail(Socks5Error::NoAcceptableMethod);
                return false;
            }
            if (byte != noAuthentication && !(byte == usernamePassword && offered_)) {
                fail(Socks5Error::UnofferedMethod);
                return false;
            }
            status_ = Status::Complete;
            return true;
        case Reply::PasswordStatus:
            // RFC 1929: 0 is success, any other status a failure.
            if (byte != 0) {
                fail(Socks5Error::AuthenticationFailed);
                return false;
            }
            status_ = Status::Complete;
            return true;
        case Reply::Connect: return connectByte(byte);
    }
    return false;
}

bool Socks5ReplyReader::connectByte(std::uint8_t byte) {
    switch (read_) {
        case 1:
            code_ = byte;
            if (byte != 0) {
                fail(Socks5Error::Refused);
                return false;
            }
            return true;
        case 2: return true;  // reserved
        case 3:
            type_ = static_cast<AddressType>(byte);
            if (type_ == AddressType::IPv4) {
                addressWanted_ = 4;
            } else if (type_ == AddressType::IPv6) {
                addressWanted_ = 16;
            } else if (type_ != AddressType::Domain) {
                type_ = AddressType::None;
                badType_ = byte;
                fail(Socks5Error::BadAddressType);
                return false;
            }
            return true;
        case 4:
            if (type_ == AddressType::Domain) {
                addressWanted_ = byte;
                return true;
            }
            break;
        default: break;
    }
    if (addressLength_ < addressWanted_) {
        address_[addressLength_++] = static_cast<char>(byte);
        return true;
    }
    port_ = static_cast<std::uint16_t>((port_ << 8) | byte);
    if (++portBytes_ == 2) {
        status_ = Status::Complete;
    }
    return true;
}

std::string Socks5ReplyReader::cause() const {
    std::string prefix = "socks5 proxy: ";
    switch (error_) {
        case Socks5Error::None: return "";
        case Socks5Error::Eof: return prefix + "EOF";
        case Socks5Error::UnexpectedEof: return prefix + "unexpected EOF";
        case Socks5Error::NotSocks5: return prefix + "not a SOCKS5 reply";
        case Socks5Error::NoAcceptableMethod: return prefix + "no acceptable authentication method";
        case Socks5Error::UnofferedMethod: return prefix + "authentication method " + hexByte(method_) + " not offered";
        case Socks5Error::NotPasswordReply: return prefix + "malformed authentication reply";
        case Socks5Error::AuthenticationFailed: return prefix + "authentication failed";
        case Socks5Error::Refused: {
            const char* meaning = replyMeaning(code_);
            return prefix + (meaning != nullptr ? meaning : "unknown reply code " + hexByte(code_));
        }
        case Socks5Error::BadAddressType: return prefix + "unknown address type " + hexByte(badType_) + " in reply";
    }
    return "";
}

}  // namespace http
