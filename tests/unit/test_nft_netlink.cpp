/*
 * Exercises the netlink writer and readers on plain byte buffers, with no socket involved. One
 * test writes messages and walks them again, another fills a buffer too small for its message, and
 * the rest feed hand-made bytes to the readers. A walk ends with next() returning false both at a
 * proper end and at a bad length, so malformed() has to be asked afterwards to tell the two apart.
 */
#include <gtest/gtest.h>
#include <linux/netlink.h>

#include <cstring>
#include <vector>

#include "nft/netlink.h"

namespace {

using nft::netlink::Attribute;
using nft::netlink::Attributes;
using nft::netlink::Message;
using nft::netlink::Messages;
using nft::netlink::Writer;

// Attributes found before a bad one are still returned, so callers check both the list and the
// flag. The flag is read after the loop because only the finished walk can settle it.
std::vector<Attribute> all(Attributes attributes, bool& malformed) {
    std::vector<Attribute> found;
    for (Attribute a; attributes.next(a);) {
        found.push_back(a);
    }
    malformed = attributes.malformed();
    return found;
}

// Two messages back to back, the second with a string and a nest holding an odd-sized value:
// every length and padding must let a reader find each part again.
TEST(NftNetlink, WrittenMessagesReadBack) {
    unsigned char buf[256];
    Writer out{buf};
    // The arguments are type, flags, sequence number, family and resource id, as the checks below
    // read them back. NLM_F_REQUEST is added by the writer: flags given as 0 come back with it
    // set.
    out.begin(0x10, 0, 7, 0, 10);
    out.end();
    out.begin(0x0a0c, NLM_F_ACK, 8, 1);
    out.putString(2, "web_v4");
    std::size_t nest = out.openNest(3);
    // Five bytes after a 4-byte header make 9, padded to 12. The stored length must leave the
    // padding out, or the value would read back too long.
    const unsigned char key[] = {192, 0, 2, 1, 9};
    out.put(1, key, sizeof key);
    out.closeNest(nest);
    out.end();
    ASSERT_TRUE(out.fits());
    ASSERT_EQ(out.bytes().size() % 4, 0u);

    Messages messages{out.bytes()};
    Message first, second, none;
    ASSERT_TRUE(messages.next(first) && messages.next(second));
    EXPECT_FALSE(messages.next(none));
    EXPECT_EQ(first.type, 0x10);
    EXPECT_EQ(first.seq, 7u);
    EXPECT_EQ(first.flags, NLM_F_REQUEST);
    EXPECT_EQ(first.payload.size(), 4u);
    EXPECT_EQ(first.payload[3], 10);  // the resource id, in network order
    EXPECT_EQ(second.flags, NLM_F_REQUEST | NLM_F_ACK);
    EXPECT_EQ(second.payload[0], 1);  // the family

    // Starts as true so that the check proves the walk has set it to false.
    bool malformed = true;
    auto top = all(Attributes::of(second), malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].type, 2);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(top[0].value.data()), top[0].value.size()),
              std::string_view("web_v4\0", 7));  // with its NUL
    EXPECT_EQ(top[1].type, 3);                   // the nested flag is not part of the type
    auto inner = all(Attributes{top[1].value}, malformed);
    ASSERT_FALSE(malformed);
    ASSERT_EQ(inner.size(), 1u);
    ASSERT_EQ(inner[0].value.size(), sizeof key);
    EXPECT_EQ(std::memcmp(inner[0].value.data(), key, sizeof key), 0);
}

TEST(NftNetlink, WriterThatRunsOutOfRoomSaysSoAndStaysInItsBuffer) {
    // The writer is given 64 of the 72 bytes; the last 8 keep their 0xee only if nothing is
    // written past the end.
    unsigned char buf[64 + 8];
    std::memset(buf, 0xee, sizeof buf);
    Writer out{std::span<unsigned char>(buf, 64)};
    out.begin(0x0a0c, 0, 1, 1);
    out.putString(1, "a name long enough to pass the end of the buffer");
    // This one is short enough to fit after the headers, yet it must not make fits() true again.
    out.putString(2, "x");
    out.end();
    EXPECT_FALSE(out.fits());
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
    // An attribute starts with a 2-byte length, low byte first, that counts its own 4-byte header.
    // In "one u32" the 8 covers header and value; 12 is more than the 8 bytes left, and 2 is less
    // than a header. The two trailing bytes cannot hold a header, but the attribute before them
    // still counts.
    const Case cases[] = {
        {"none", {1, 0, 0, 0}, 0, false},
        {"no nfnetlink header", {1, 0}, 0, true},
        {"one u32", {1, 0, 0, 0, 8, 0, 3, 0, 0, 0, 0, 1}, 1, false},
        {"length past the end", {1, 0, 0, 0, 12, 0, 3, 0, 0, 0, 0, 1}, 0, true},
        {"length under a header", {1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 1}, 0, true},
        {"trailing bytes", {1, 0, 0, 0, 8, 0, 3, 0, 0, 0, 0, 1, 4, 0}, 1, true},
    };
    for (const Case& c : cases) {
        Message m;
        m.payload = c.bytes;
        bool malformed = false;
        EXPECT_EQ(all(Attributes::of(m), malformed).size(), c.attributes) << c.what;
        EXPECT_EQ(malformed, c.malformed) << c.what;
    }

    unsigned char datagram[NLMSG_HDRLEN + 4] = {};
    // Claims 24 bytes in a datagram of 20. The second check below passes 15 bytes, one too few for
    // a message header.
    const std::uint32_t tooLong = sizeof datagram + 4;
    std::memcpy(datagram, &tooLong, sizeof tooLong);
    Message m;
    EXPECT_FALSE(Messages{datagram}.next(m));
    EXPECT_FALSE(Messages{std::span<const unsigned char>(datagram, NLMSG_HDRLEN - 1)}.next(m));
}

TEST(NftNetlink, NumbersAreReadInNetworkOrderAndOnlyAtTheirSize) {
    // The bytes 0, 0, 1, 2 make 1 x 256 + 2 = 0x102. Three bytes give no number at all instead of
    // a shorter one.
    const unsigned char four[] = {0, 0, 1, 2}, three[] = {0, 1, 2};
    EXPECT_EQ(nft::netlink::bigEndian32({1, four}), 0x102u);
    EXPECT_FALSE(nft::netlink::bigEndian32({1, three}));
}

}  // namespace
