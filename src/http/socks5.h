#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

// The client's side of a SOCKS5 handshake (RFC 1928) with username/password authentication
// (RFC 1929), without I/O: the messages to send, and a reader for each reply. The order:
//   greeting -> method selection -> [password request -> password status] -> connect -> reply;
// after a successful connect reply, the connection carries the tunnel's bytes.

// Offers "no authentication", and username/password when the proxy's URL holds credentials.
std::string socks5Greeting(bool offerPassword);

// The username/password request (RFC 1929). Each of the two may hold at most 255 bytes.
base::Result<std::string> socks5PasswordRequest(std::string_view user, std::string_view password);

// The CONNECT request to `host` and `port`: an IPv4 or IPv6 literal goes as an address (socks5,
// where the client resolved the name, or socks5h given an address), anything else as a domain
// name of 1 to 255 bytes for the proxy to resolve (socks5h).
base::Result<std::string> socks5ConnectRequest(std::string_view host, std::uint16_t port);

// Why a SOCKS5 reply ends the handshake. The texts (Socks5ReplyReader::cause) start with
// "socks5 proxy: ".
enum class Socks5Error {
    None,
    Eof,                   // "EOF": closed before a byte of the reply
    UnexpectedEof,         // "unexpected EOF": closed inside it
    NotSocks5,             // "not a SOCKS5 reply": the version byte is not 5
    NoAcceptableMethod,    // "no acceptable authentication method" (0xFF)
    UnofferedMethod,       // "authentication method 0xNN not offered"
    NotPasswordReply,      // "malformed authentication reply": the version byte is not 1
    AuthenticationFailed,  // "authentication failed"
    Refused,               // the reply code's meaning: "connection refused", ...
    BadAddressType,        // "unknown address type 0xNN in reply"
};

// Reads one reply of the handshake from the bytes as they arrive, in pieces of any size.
class Socks5ReplyReader {
public:
    enum class Reply {
        MethodSelection,  // VER METHOD
        PasswordStatus,   // VER STATUS (RFC 1929)
        Connect,          // VER REP RSV ATYP BND.ADDR BND.PORT
    };
    enum class Status { Incomplete, Complete, Failed };
    enum class AddressType : std::uint8_t { None = 0, IPv4 = 1, Domain = 3, IPv6 = 4 };

    // `passwordOffered`: the greeting offered username/password (method selection only).
    explicit Socks5ReplyReader(Reply reply, bool passwordOffered = false) : reply_(reply), offered_(passwordOffered) {}

    // Takes bytes up to the end of the reply, or up to the byte at fault, and returns how many
    // it took; what is left is the tunnel's. Takes nothing once settled.
    std::size_t feed(std::string_view bytes);
    // The proxy closed the connection: Eof or UnexpectedEof unless the reply was complete.
    Status finish();

    Status status() const { return status_; }
    Socks5Error error() const { return error_; }
    bool started() const { return read_ > 0; }
    std::string cause() const;

    // Method selection: the proxy wants username/password authentication.
    bool passwordChosen() const { return method_ == 0x02; }
    // Connect: the reply code (0 for success), and the address and port the proxy bound.
    std::uint8_t replyCode() const { return code_; }
    AddressType boundAddressType() const { return type_; }
    // The address's bytes: 4, 16, or the domain name.
    std::string_view boundAddress() const { return {address_, addressLength_}; }
    std::uint16_t boundPort() const { return port_; }

private:
    bool takeByte(std::uint8_t byte);
    bool connectByte(std::uint8_t byte);
    void fail(Socks5Error error);

    Reply reply_;
    bool offered_;
    Status status_ = Status::Incomplete;
    Socks5Error error_ = Socks5Error::None;
    std::size_t read_ = 0;  // bytes of the reply taken
    std::uint8_t method_ = 0xff;
    std::uint8_t code_ = 0;
    AddressType type_ = AddressType::None;
    std::uint8_t badType_ = 0;
    std::size_t addressWanted_ = 0;
    std::size_t addressLength_ = 0;
    char address_[255] = {};
    std::uint16_t port_ = 0;
    int portBytes_ = 0;
};

}  // namespace http
