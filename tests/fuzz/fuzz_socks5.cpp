// Any bytes from a SOCKS5 proxy, in any pieces: each reply reader settles the same way however
// the bytes arrive, and its cause is one short line. The same bytes as a host name and
// credentials make requests of the right shape, and a connect reply that echoes the request's
// address reads back to that address.
//
// Input: one byte of settings (bits 0-1 the reply: method selection, password status, connect;
// bit 2 the greeting offered a password), two bytes of port, then the proxy's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/socks5.h"

namespace {

using http::Socks5ReplyReader;
using Reply = Socks5ReplyReader::Reply;
using Status = Socks5ReplyReader::Status;

// All that a caller can observe of a reader, plus the count of bytes it took. The defaulted
// comparison covers each member, so a new one joins the split checks without further code.
struct Seen {
    std::size_t taken = 0;
    Status status = Status::Incomplete;
    http::Socks5Error error = http::Socks5Error::None;
    std::string cause;
    bool password = false;
    std::uint8_t code = 0;
    Socks5ReplyReader::AddressType type = Socks5ReplyReader::AddressType::None;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const Seen&) const = default;
};

Seen seen(const Socks5ReplyReader& r, std::size_t taken) {
    // Filled by position, so the order must follow the members of Seen. The address is copied
    // because the reader in readSplit ends before its result is compared.
    return Seen{taken,
                r.status(),
                r.error(),
                r.cause(),
                r.passwordChosen(),
                r.replyCode(),
                r.boundAddressType(),
                std::string(r.boundAddress()),
                r.boundPort()};
}

// A cut at 0 or at bytes.size() is allowed and makes one of the two pieces empty.
Seen readSplit(Reply reply, bool offered, std::string_view bytes, std::size_t cut) {
    Socks5ReplyReader r(reply, offered);
    std::size_t taken = r.feed(bytes.substr(0, cut));
    FUZZ_REQUIRE(taken <= cut, "takes no more than it was given");
    if (taken == cut) {
        taken += r.feed(bytes.substr(cut));
    } else {
        // Bytes left over mean the reader already has its answer, so the rest, offered again from
        // the first untaken byte, must be refused.
        FUZZ_REQUIRE(r.status() != Status::Incomplete, "stops early only when settled");
        FUZZ_REQUIRE(r.feed(bytes.substr(taken)) == 0, "takes nothing once settled");
    }
    return seen(r, taken);
}

void checkReader(Reply reply, bool offered, std::string_view bytes) {
    Seen whole = readSplit(reply, offered, bytes, bytes.size());
    FUZZ_REQUIRE(whole.status != Status::Incomplete || whole.taken == bytes.size(), "incomplete only when all taken");
    FUZZ_REQUIRE((whole.status == Status::Failed) == !whole.cause.empty(), "a cause iff failed");
    FUZZ_REQUIRE(fuzz::isOneLine(whole.cause) && whole.cause.size() < 80, "the cause is one short line");
    // The longest is a connect reply with a domain: 4 bytes of header, 1 of length, 255 of name
    // and 2 of port, 262 in all.
    FUZZ_REQUIRE(whole.taken <= 4 + 1 + 255 + 2, "a reply is short");
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        FUZZ_REQUIRE(readSplit(reply, offered, bytes, cut) == whole, "the same wherever the bytes are split");
    }
    Socks5ReplyReader single(reply, offered);
    std::size_t taken = 0;
    // Ends at the first byte refused, so the count holds accepted bytes alone and can be compared
    // with the whole run.
    for (std::size_t i = 0; i < bytes.size() && single.feed(bytes.substr(i, 1)) == 1; ++i) {
        ++taken;
    }
    FUZZ_REQUIRE(seen(single, taken) == whole, "the same a byte at a time");
    // Stands for the proxy closing the connection: a reader still short of bytes must turn to
    // Failed, while a settled one must merely stay settled.
    Status ended = single.finish();
    FUZZ_REQUIRE(ended != Status::Incomplete, "the close settles the reply");
    FUZZ_REQUIRE(whole.status != Status::Incomplete || ended == Status::Failed, "a cut reply fails at the close");
}

// The request's shape, and the reply that echoes its address reads back to it.
void checkConnectRequest(std::string_view host, std::uint16_t port) {
    base::Result<std::string> request = http::socks5ConnectRequest(host, port);
    if (!request.ok()) {
        // The name's length travels in one byte, so a name of 1 to 255 bytes must not be refused.
        FUZZ_REQUIRE(host.empty() || host.size() > 255, "refused only for an empty or a long name");
        return;
    }
    const std::string& r = *request;
    FUZZ_REQUIRE(r.size() >= 4 + 2 && r[0] == 5 && r[1] == 1 && r[2] == 0, "VER CMD RSV");
    // For a domain the length byte is counted in: "abc" gives 3 + 1 = 4, so the request has 4 + 4
    // + 2 = 10 bytes. The cast keeps lengths above 127 from turning negative, and r[4] exists
    // because the size was checked above.
    std::size_t addressBytes = r[3] == 1 ? 4 : r[3] == 4 ? 16 : static_cast<unsigned char>(r[4]) + 1u;
    FUZZ_REQUIRE(r[3] == 1 || r[3] == 3 || r[3] == 4, "a known address type");
    FUZZ_REQUIRE(r.size() == 4 + addressBytes + 2, "the length its address type says");
    if (r[3] == 3) {
        FUZZ_REQUIRE(r.substr(5, addressBytes - 1) == host, "the domain as given");
    }
    FUZZ_REQUIRE(static_cast<unsigned char>(r[r.size() - 2]) == port >> 8 &&
                     static_cast<unsigned char>(r[r.size() - 1]) == (port & 0xff),
                 "the port in network order");
    std::string reply = r;
    // Request and connect reply share one layout; the second byte is the command in one and the
    // reply code in the other, so this change alone makes a success.
    reply[1] = 0;  // succeeded
    Socks5ReplyReader reader(Reply::Connect);
    FUZZ_REQUIRE(reader.feed(reply) == reply.size(), "an echo is one whole reply");
    FUZZ_REQUIRE(reader.status() == Status::Complete, "an echo succeeds");
    std::string_view address = reader.boundAddress();
    std::string_view sent = std::string_view(r).substr(r[3] == 3 ? 5 : 4, r[3] == 3 ? addressBytes - 1 : addressBytes);
    FUZZ_REQUIRE(address == sent && reader.boundPort() == port, "the echo reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    // Two bits give four values, so Connect stands twice to keep the index in range.
    static constexpr Reply replies[] = {Reply::MethodSelection, Reply::PasswordStatus, Reply::Connect, Reply::Connect};
    Reply reply = replies[data[0] & 3];
    bool offered = (data[0] & 4) != 0;
    auto port = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    std::string_view bytes(reinterpret_cast<const char*>(data + 3), size - 3);

    checkReader(reply, offered, bytes);
    checkConnectRequest(bytes, port);

    // An odd byte goes to the password: 511 bytes split into 255 and 256, which must be refused,
    // while 510 split into 255 and 255 must pass.
    std::string_view user = bytes.substr(0, bytes.size() / 2);
    std::string_view password = bytes.substr(bytes.size() / 2);
    base::Result<std::string> auth = http::socks5PasswordRequest(user, password);
    FUZZ_REQUIRE(auth.ok() == (user.size() <= 255 && password.size() <= 255), "refused only when too long");
    if (auth.ok()) {
        FUZZ_REQUIRE(auth->size() == 3 + user.size() + password.size(), "VER ULEN UNAME PLEN PASSWD");
    }
    return 0;
}
