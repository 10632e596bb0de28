#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "nft/failure_text.h"
#include "nft/netlink.h"
#include "nft/request.h"

// The nftables backend is C (src/nft); these are its messages, its reading of addresses and its
// error texts, built here with the system's C library.

namespace {

nft_bytes bytesOf(const std::vector<unsigned char>& v) { return {v.data(), v.size()}; }

std::vector<nft_attribute> all(nft_attributes attributes, bool& malformed) {
    std::vector<nft_attribute> found;
    for (nft_attribute a; nft_attributes_next(&attributes, &a);) {
        found.push_back(a);
    }
    malformed = attributes.malformed;
    return found;
}

// Two messages back to back, the second with a string and a nest holding an odd-sized value:
// every length and padding must let a reader find each part again.
TEST(NftNetlink, WrittenMessagesReadBack) {
    unsigned char buf[256];
    nft_writer out;
    nft_writer_init(&out, buf, sizeof buf);
    nft_writer_begin(&out, 0x10, 0, 7, 0, 10);
    nft_writer_end(&out);
    nft_writer_begin(&out, 0x0a0c, NLM_F_ACK, 8, 1, 0);
    nft_writer_put_string(&out, 2, "web_v4");
    std::size_t nest = nft_writer_open_nest(&out, 3);
    const unsigned char key[] = {192, 0, 2, 1, 9};
    nft_writer_put(&out, 1, key, sizeof key);
    nft_writer_close_nest(&out, nest);
    nft_writer_end(&out);
    ASSERT_TRUE(out.fits);
    ASSERT_EQ(nft_writer_bytes(&out).size % 4, 0u);

    nft_messages messages{nft_writer_bytes(&out)};
    nft_message first, second, none;
    ASSERT_TRUE(nft_messages_next(&messages, &first) && nft_messages_next(&messages, &second));
    EXPECT_FALSE(nft_messages_next(&messages, &none));
    EXPECT_EQ(first.type, 0x10);
    EXPECT_EQ(first.seq, 7u);
    EXPECT_EQ(first.flags, NLM_F_REQUEST);
    EXPECT_EQ(first.payload.size, 4u);
    EXPECT_EQ(first.payload.data[3], 10);  // the resource id, in network order
    EXPECT_EQ(second.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(second.payload.data[0], 1);  // the family

    bool malformed = true;
    auto top = all(nft_attributes_of(&second), malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].type, 2);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(top[0].value.data), top[0].value.size),
              std::string_view("web_v4\0", 7));  // with its NUL
    EXPECT_EQ(top[1].type, 3);                   // the nested flag is not part of the type
    auto inner = all(nft_attributes_in(top[1].value), malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(inner.size(), 1u);
    ASSERT_EQ(inner[0].value.size, sizeof key);
    EXPECT_EQ(std::memcmp(inner[0].value.data, key, sizeof key), 0);
}

TEST(NftNetlink, WriterThatRunsOutOfRoomSaysSoAndStaysInItsBuffer) {
    unsigned char buf[64 + 8];
    std::memset(buf, 0xee, sizeof buf);
    nft_writer out;
    nft_writer_init(&out, buf, 64);
    nft_writer_begin(&out, 0x0a0c, 0, 1, 1, 0);
    nft_writer_put_string(&out, 1, "a name long enough to pass the end of the buffer");
    nft_writer_put_string(&out, 2, "x");
    nft_writer_end(&out);
    EXPECT_FALSE(out.fits);
    for (std::size_t i = 64; i < sizeof buf; ++i) {
        EXPECT_EQ(buf[i], 0xee) << i;
    }
}

// Answers whose lengths cannot be right end the walk instead of being read past their end.
TEST(NftNetlink, ImpossibleLengthsEndTheWalk) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;  // an nfnetlink payload: 4 header bytes, then attributes
        std::size_t attributes;
        bool malformed;
    };
    const Case cases[] = {
        {"none", {1, 0, 0, 0}, 0, false},
        {"no nfnetlink header", {1, 0}, 0, true},
        {"one u32", {1, 0, 0, 0, 8, 0, 3, 0, 0, 0, 0, 1}, 1, false},
        {"length past the end", {1, 0, 0, 0, 12, 0, 3, 0, 0, 0, 0, 1}, 0, true},
        {"length under a header", {1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 1}, 0, true},
        {"trailing bytes", {1, 0, 0, 0, 8, 0, 3, 0, 0, 0, 0, 1, 4, 0}, 1, true},
    };
    for (const Case& c : cases) {
        nft_message m{};
        m.payload = bytesOf(c.bytes);
        bool malformed = false;
        EXPECT_EQ(all(nft_attributes_of(&m), malformed).size(), c.attributes) << c.what;
        EXPECT_EQ(malformed, c.malformed) << c.what;
    }

    unsigned char datagram[NLMSG_HDRLEN + 4] = {};
    const std::uint32_t tooLong = sizeof datagram + 4;
    std::memcpy(datagram, &tooLong, sizeof tooLong);
    nft_message m{};
    nft_messages whole{{datagram, sizeof datagram}};
    EXPECT_FALSE(nft_messages_next(&whole, &m));
    nft_messages cut{{datagram, NLMSG_HDRLEN - 1}};
    EXPECT_FALSE(nft_messages_next(&cut, &m));
}

TEST(NftNetlink, NumbersAreReadInNetworkOrderAndOnlyAtTheirSize) {
    const unsigned char four[] = {0, 0, 1, 2}, three[] = {0, 1, 2};
    const nft_attribute a4{1, {four, sizeof four}}, a3{1, {three, sizeof three}};
    std::uint32_t value = 0;
    EXPECT_TRUE(nft_big_endian32(&a4, &value));
    EXPECT_EQ(value, 0x102u);
    EXPECT_FALSE(nft_big_endian32(&a3, &value));
}

// The backend reads addresses itself (it is linked with musl, whose inet_pton takes other
// forms at the edges): every text must be taken or refused as the GNU C library's inet_pton does.
void expectAsInetPton(const std::string& text) {
    unsigned char mine[16] = {}, theirs[16] = {};
    const int length = nft_parse_address(text.c_str(), mine);
    int expected = 0;
    if (inet_pton(AF_INET, text.c_str(), theirs) == 1) {
        expected = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), theirs) == 1) {
        expected = 16;
    }
    ASSERT_EQ(length, expected) << '"' << text << '"';
    EXPECT_EQ(std::memcmp(mine, theirs, static_cast<std::size_t>(length)), 0) << text;
}

TEST(NftAddress, TakesExactlyWhatInetPtonTakes) {
    const char* const texts[] = {
        "192.0.2.1",
        "0.0.0.0",
        "255.255.255.255",
        "192.0.2.256",
        "010.0.0.1",
        "192.0.2",
        "192.0.2.1.5",
        "192.0.2.1/24",
        "192.0.2.1:80",
        "-192.0.2.1",
        "192.0.2.1\n",
        " 192.0.2.1",
        "",
        "1..2.3",
        ".1.2.3",
        "1.2.3.",
        "0.0.0.00",
        "1.2.3.4 ",
        "fe80::1%eth0",
        "1::2::3",
        ":::",
        ":1::",
        "1::2:",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7",
        "12345::1",
        "1:2:3:4:5:6:7:192.0.2.1",
        "::ffff:192.0.2.256",
        "[::1]",
        "::g",
        "server1",
        "host.example.org",
        "*",
        "0x7f.1",
        "127.1",
        "::",
        "::1",
        "1::",
        "2001:db8::10",
        "2001:DB8::10",
        "::ffff:192.0.2.1",
        "::FFFF:c000:201",
        "1:2:3:4:5:6:192.0.2.1",
        "::192.0.2.1",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "0000:0:0:0:0:0:0:1",
        "00000::1",
        "1:2:3:4:5::192.0.2.1",
        "1:2:3:4:5:6::192.0.2.1",
        "::1.2.3",
        "::1.2.3.4.5",
        "::01.2.3.4",
        "1:",
        ":1",
        "1:2",
        "::ffff:1.2.3.4:5",
        "1.2.3.4::",
        "a:b:c:d:e:f:0:1",
    };
    for (const char* text : texts) {
        expectAsInetPton(text);
    }
    // And texts made at random of the characters addresses are written in, the second alphabet
    // few enough that many of its texts are addresses, or nearly.
    std::mt19937 random(29);
    for (const std::string alphabet : {"0123456789abcdefABCDEF:.g%/ ", "0f1:.", "0129:."}) {
        for (int i = 0; i < 100000; ++i) {
            std::string text;
            for (std::size_t n = random() % 24; n > 0; --n) {
                text += alphabet[random() % alphabet.size()];
            }
            expectAsInetPton(text);
        }
    }
}

TEST(NftFailureText, ErrorTextsAreTheGnuCLibrarys) {
    for (int e = 0; e < 256; ++e) {
        const char* mine = nft_errno_text(e);
        const char* theirs = strerrordesc_np(e);
        ASSERT_EQ(mine == nullptr, theirs == nullptr) << e;
        if (mine) {
            EXPECT_STREQ(mine, theirs) << e;
        }
    }
    EXPECT_EQ(nft_errno_text(-1), nullptr);
}

}  // namespace
