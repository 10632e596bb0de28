// The SOCKS5 handshake's messages (RFC 1928, RFC 1929) and its reply readers, fed whole, a byte
// at a time and split at every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "http/socks5.h"

namespace {

using http::Socks5Error;
using http::Socks5ReplyReader;
using Reply = Socks5ReplyReader::Reply;
using Status = Socks5ReplyReader::Status;
using Type = Socks5ReplyReader::AddressType;

// Takes ints so that a table can list values such as 0xff or 0xbb beside characters, without a
// cast at each one. It appends one at a time, so a zero byte stays in the string, where a plain C
// literal would end at it.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The second byte counts the methods that follow it: {5, 1, 0} offers only method 0 (no
// authentication), {5, 2, 0, 2} offers that and method 2 (user name and password).
TEST(Socks5, GreetingOffersPasswordOnlyWithCredentials) {
    EXPECT_EQ(http::socks5Greeting(false), bytes({5, 1, 0}));
    EXPECT_EQ(http::socks5Greeting(true), bytes({5, 2, 0, 2}));
}

// Each length is a single byte placed before its field, so 255 is the most either can hold and 256
// must be refused rather than wrapped to 0. An empty password is legal and is sent as length 0.
TEST(Socks5, PasswordRequestCarriesBothLengths) {
    EXPECT_EQ(*http::socks5PasswordRequest("bob", "pw"), bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
    EXPECT_EQ(*http::socks5PasswordRequest("u", ""), bytes({1, 1, 'u', 0}));
    std::string longest(255, 'x');
    // 3 bytes of overhead (the version and two lengths) plus two fields of 255 make 513.
    EXPECT_EQ(http::socks5PasswordRequest(longest, longest)->size(), 3u + 2 * 255);
    EXPECT_EQ(http::socks5PasswordRequest(longest + "x", "p").error().message, "socks5 proxy: user name too long");
    EXPECT_EQ(http::socks5PasswordRequest("u", longest + "x").error().message, "socks5 proxy: password too long");
}

struct ConnectCase {
    const char* host;
    std::uint16_t port;
    // The test picks its branch on this field, so `error` is compared only in rows that leave it
    // empty.
    std::string bytes;  // empty: refused
    const char* error;
};

const ConnectCase connectCases[] = {
    {"192.0.2.10", 80, bytes({5, 1, 0, 1, 192, 0, 2, 10, 0, 80}), ""},
    {"2001:db8::1", 443, bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), ""},
    {"www.example", 8080, bytes({5, 1, 0, 3, 11, 'w', 'w', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0x1f, 0x90}),
     ""},
    // Not a strict literal: a name for the proxy to resolve.
    {"1.2.3", 65535, bytes({5, 1, 0, 3, 5, '1', '.', '2', '.', '3', 0xff, 0xff}), ""},
    {"", 80, "", "socks5 proxy: empty host name"},
};

TEST(Socks5, ConnectRequestNamesAnAddressOrADomain) {
    for (const ConnectCase& c : connectCases) {
        SCOPED_TRACE(c.host);
        base::Result<std::string> request = http::socks5ConnectRequest(c.host, c.port);
        if (c.bytes.empty()) {
            ASSERT_FALSE(request.ok());
            EXPECT_EQ(request.error().message, c.error);
        } else {
            ASSERT_TRUE(request.ok()) << request.error().message;
            EXPECT_EQ(*request, c.bytes);
        }
    }
    // A name's length is one byte too: 4 header bytes, the length, 255 characters and 2 port bytes
    // give 262, and one more character is refused.
    std::string longest(255, 'a');
    EXPECT_EQ(http::socks5ConnectRequest(longest, 1)->size(), 4u + 1 + 255 + 2);
    EXPECT_EQ(http::socks5ConnectRequest(longest + "a", 1).error().message, "socks5 proxy: host name too long");
}

// A snapshot of what a reader reports plus the count of bytes it took, so that two ways of feeding
// can be compared with one ==. The comparison is defaulted, so a field added here is compared as
// well, but seen() must also fill it.
struct Seen {
    std::size_t taken = 0;
    Status status = Status::Incomplete;
    Socks5Error error = Socks5Error::None;
    std::string cause;
    bool password = false;
    Type type = Type::None;
    std::string address;
    std::uint16_t port = 0;
    bool operator==(const Seen&) const = default;
};

// The initializers are positional and must keep the order of the fields in Seen. The address is
// copied into a string because the snapshot outlives the reader, which is a local of the callers.
Seen seen(const Socks5ReplyReader& r, std::size_t taken) {
    return Seen{taken,
                r.status(),
                r.error(),
                r.cause(),
                r.passwordChosen(),
                r.boundAddressType(),
                std::string(r.boundAddress()),
                r.boundPort()};
}

Seen feedSplit(Reply reply, bool offered, std::string_view in, std::size_t cut) {
    Socks5ReplyReader r(reply, offered);
    std::size_t taken = r.feed(in.substr(0, cut));
    // The rest is offered only if the first piece was taken whole. After a short take the reader
    // stands before `cut`, and feeding from `cut` would skip bytes. With {5, 2, 5} cut at 2, the
    // first call takes 2 and the second takes 0 of the last byte, so the total is 2, the same as
    // when fed whole.
    if (taken == cut) {
        taken += r.feed(in.substr(cut));
    }
    return seen(r, taken);
}

// Whole, a byte at a time, and in two pieces at every position: all must agree.
Seen readEveryWay(Reply reply, bool offered, std::string_view in) {
    // A cut at the very end leaves no second piece with data, so this is the undivided read that
    // the others are measured against.
    Seen whole = feedSplit(reply, offered, in, in.size());
    Socks5ReplyReader single(reply, offered);
    std::size_t taken = 0;
    // Stops at the first byte the reader declines, so `taken` counts only the reply's own bytes
    // and not what follows it.
    for (std::size_t i = 0; i < in.size() && single.feed(in.substr(i, 1)) == 1; ++i) {
        ++taken;
    }
    EXPECT_EQ(seen(single, taken), whole) << "byte by byte";
    // Starts at 0, so an empty first piece is tried too and must change nothing.
    for (std::size_t cut = 0; cut < in.size(); ++cut) {
        EXPECT_EQ(feedSplit(reply, offered, in, cut), whole) << "split at " << cut;
    }
    return whole;
}

struct ReplyCase {
    const char* what;
    Reply reply;
    bool offered;
    std::string bytes;
    Status status;
    std::string cause;
    // Bytes at the end of the input that the reader must leave untaken, since they are not part of
    // the reply.
    std::size_t left = 0;
};

const ReplyCase replyCases[] = {
    {"no authentication", Reply::MethodSelection, false, bytes({5, 0}), Status::Complete, ""},
    {"password chosen", Reply::MethodSelection, true, bytes({5, 2, 5}), Status::Complete, "", 1},
    {"password not offered", Reply::MethodSelection, false, bytes({5, 2}), Status::Failed,
     "socks5 proxy: authentication method 0x02 not offered"},
    {"GSSAPI", Reply::MethodSelection, true, bytes({5, 1}), Status::Failed,
     "socks5 proxy: authentication method 0x01 not offered"},
    {"no acceptable method", Reply::MethodSelection, true, bytes({5, 0xff}), Status::Failed,
     "socks5 proxy: no acceptable authentication method"},
    {"SOCKS4", Reply::MethodSelection, false, bytes({4, 0}), Status::Failed, "socks5 proxy: not a SOCKS5 reply", 1},
    {"HTTP", Reply::MethodSelection, false, "HTTP/1.1 400", Status::Failed, "socks5 proxy: not a SOCKS5 reply", 11},
    {"half a selection", Reply::MethodSelection, false, bytes({5}), Status::Incomplete, ""},
    {"password accepted", Reply::PasswordStatus, true, bytes({1, 0}), Status::Complete, ""},
    {"password refused", Reply::PasswordStatus, true, bytes({1, 1}), Status::Failed,
     "socks5 proxy: authentication failed"},
    {"password reply of version 5", Reply::PasswordStatus, true, bytes({5, 0}), Status::Failed,
     "socks5 proxy: malformed authentication reply", 1},
    {"connected, IPv4", Reply::Connect, false, bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90, 0x16}), Status::Complete, "",
     1},
    {"connected, IPv6", Reply::Connect, false,
     bytes({5, 0, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), Status::Complete, ""},
    {"connected, a name", Reply::Connect, false, bytes({5, 0, 0, 3, 3, 'a', '.', 'b', 0, 1}), Status::Complete, ""},
    {"connected, an empty name", Reply::Connect, false, bytes({5, 0, 0, 3, 0, 0, 1}), Status::Complete, ""},
    {"reserved byte ignored", Reply::Connect, false, bytes({5, 0, 7, 1, 0, 0, 0, 0, 0, 0}), Status::Complete, ""},
    {"general failure", Reply::Connect, false, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), Status::Failed,
     "socks5 proxy: general SOCKS server failure", 8},
    {"not allowed", Reply::Connect, false, bytes({5, 2}), Status::Failed,
     "socks5 proxy: connection not allowed by ruleset"},
    {"network unreachable", Reply::Connect, false, bytes({5, 3}), Status::Failed, "socks5 proxy: network unreachable"},
    {"host unreachable", Reply::Connect, false, bytes({5, 4}), Status::Failed, "socks5 proxy: host unreachable"},
    {"refused", Reply::Connect, false, bytes({5, 5}), Status::Failed, "socks5 proxy: connection refused"},
    {"TTL", Reply::Connect, false, bytes({5, 6}), Status::Failed, "socks5 proxy: TTL expired"},
    {"command", Reply::Connect, false, bytes({5, 7}), Status::Failed, "socks5 proxy: command not supported"},
    {"address type", Reply::Connect, false, bytes({5, 8}), Status::Failed, "socks5 proxy: address type not supported"},
    {"unassigned code", Reply::Connect, false, bytes({5, 0x2a}), Status::Failed,
     "socks5 proxy: unknown reply code 0x2a"},
    {"unknown address type", Reply::Connect, false, bytes({5, 0, 0, 5, 1, 2}), Status::Failed,
     "socks5 proxy: unknown address type 0x05 in reply", 2},
    {"not a connect reply", Reply::Connect, false, bytes({0, 0x5a}), Status::Failed, "socks5 proxy: not a SOCKS5 reply",
     1},
    {"short of the port", Reply::Connect, false, bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f}), Status::Incomplete, ""},
};

TEST(Socks5, RepliesReadAlikeHoweverTheyArrive) {
    for (const ReplyCase& c : replyCases) {
        SCOPED_TRACE(c.what);
        Seen s = readEveryWay(c.reply, c.offered, c.bytes);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.cause, c.cause);
        EXPECT_EQ(c.bytes.size() - s.taken, c.left);
    }
}

TEST(Socks5, TheConnectReplyKeepsTheBoundAddress) {
    Seen v4 = readEveryWay(Reply::Connect, false, bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}));
    EXPECT_EQ(v4.type, Type::IPv4);
    // An IPv4 address is kept as its 4 raw bytes, not as dotted text, while a name is kept without
    // its length byte.
    EXPECT_EQ(v4.address, bytes({10, 0, 0, 1}));
    EXPECT_EQ(v4.port, 8080);
    Seen name = readEveryWay(Reply::Connect, false, bytes({5, 0, 0, 3, 3, 'a', '.', 'b', 0, 1}));
    EXPECT_EQ(name.type, Type::Domain);
    EXPECT_EQ(name.address, "a.b");
    EXPECT_EQ(name.port, 1);
    // Length 255 and port bytes 0xff, 0xfe are above 127, so a reader that treated them as signed
    // chars would get the length or the port wrong. The port is 0xff * 256 + 0xfe = 65534.
    std::string longest = bytes({5, 0, 0, 3, 255}) + std::string(255, 'n') + bytes({0xff, 0xfe});
    Seen most = readEveryWay(Reply::Connect, false, longest);
    EXPECT_EQ(most.status, Status::Complete);
    EXPECT_EQ(most.address, std::string(255, 'n'));
    EXPECT_EQ(most.port, 0xfffe);
    Seen selection = readEveryWay(Reply::MethodSelection, true, bytes({5, 2}));
    EXPECT_TRUE(selection.password);
}

// finish() reports that the peer has closed. The cause is a plain EOF if no byte had come and an
// unexpected one if the reply had begun; a reply already complete stays complete.
TEST(Socks5, TheEndOfTheConnectionTellsNothingFromSomething) {
    Socks5ReplyReader nothing(Reply::MethodSelection);
    EXPECT_EQ(nothing.finish(), Status::Failed);
    EXPECT_EQ(nothing.cause(), "socks5 proxy: EOF");
    Socks5ReplyReader some(Reply::Connect);
    // Version, success code and reserved byte are all valid, so it is only the missing remainder
    // that makes this fail.
    some.feed(bytes({5, 0, 0}));
    EXPECT_TRUE(some.started());
    EXPECT_EQ(some.finish(), Status::Failed);
    EXPECT_EQ(some.cause(), "socks5 proxy: unexpected EOF");
    Socks5ReplyReader done(Reply::PasswordStatus);
    done.feed(bytes({1, 0}));
    EXPECT_EQ(done.finish(), Status::Complete);
}

}  // namespace
