/*
 * Writes nfnetlink messages into a bounded buffer and walks received ones. A message is begun,
 * filled with attributes and nests, then ended; lengths are patched in on closing, when the size
 * is known. Running out of room clears fits_, which makes later writes do nothing. For reading,
 * Messages splits a datagram, and Attributes walks one message's payload behind its nfgenmsg
 * header.
 */
#include "netlink.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

namespace nft::netlink {
namespace {

// Rounds up to netlink's four-byte alignment: 5 becomes 8, and 8 stays 8.
constexpr std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// Headers are copied in and out rather than cast in place: the buffers are bytes, and a
// datagram's messages need not sit where a header may be read.
template <typename T>
T readAt(std::span<const unsigned char> bytes) {
    T value;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

}  // namespace

unsigned char* Writer::reserve(std::size_t size) {
    const std::size_t padded = align4(size);
    // Refusing everything after the first failure keeps a smaller, later attribute from slipping
    // in behind a missing one.
    if (!fits_ || padded > buf_.size() - size_) {
        fits_ = false;
        return nullptr;
    }
    unsigned char* at = buf_.data() + size_;
    // Zeroing keeps old buffer contents out of the padding bytes.
    std::memset(at, 0, padded);
    size_ += padded;
    return at;
}

void Writer::begin(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
                   std::uint16_t resourceId) {
    // An unfinished message is closed first, or its header would keep a length of zero.
    if (open_) {
        end();
    }
    const std::size_t at = size_;
    unsigned char* p = reserve(NLMSG_HDRLEN + sizeof(nfgenmsg));
    if (!p) {
        return;
    }
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags = static_cast<std::uint16_t>(flags | NLM_F_REQUEST);
    header.nlmsg_seq = seq;
    std::memcpy(p, &header, sizeof header);
    nfgenmsg nfnl{};
    nfnl.nfgen_family = family;
    nfnl.version = NFNETLINK_V0;
    // res_id travels in network byte order, unlike the nlmsghdr fields, which are in host order.
    nfnl.res_id = htons(resourceId);
    std::memcpy(p + NLMSG_HDRLEN, &nfnl, sizeof nfnl);
    // Set only once the header is in place, since end() writes the length at this offset.
    message_ = at;
    open_ = true;
}

void Writer::end() {
    if (!open_) {
        return;
    }
    open_ = false;
    if (!fits_) {
        return;
    }
    const auto length = static_cast<std::uint32_t>(size_ - message_);  // nlmsg_len, first in the header
    std::memcpy(buf_.data() + message_, &length, sizeof length);
}

void Writer::put(std::uint16_t type, const void* data, std::size_t size) {
    // nla_len has 16 bits and counts the header, so a value may have at most 65531 bytes.
    if (size > UINT16_MAX - NLA_HDRLEN) {
        fits_ = false;
        return;
    }
    unsigned char* p = reserve(NLA_HDRLEN + size);
    if (!p) {
        return;
    }
    // The length leaves out the padding: a 5-byte value gives 9, though 12 bytes are reserved.
    const nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + size), type};
    std::memcpy(p, &header, sizeof header);
    if (size) {
        std::memcpy(p + NLA_HDRLEN, data, size);
    }
}

// The terminating NUL is sent as part of the value.
void Writer::putString(std::uint16_t type, const char* text) { put(type, text, std::strlen(text) + 1); }

// Returns the nest's offset, to be handed to closeNest; until then its length is zero.
std::size_t Writer::openNest(std::uint16_t type) {
    const std::size_t at = size_;
    if (unsigned char* p = reserve(NLA_HDRLEN)) {
        const nlattr header{0, static_cast<std::uint16_t>(type | NLA_F_NESTED)};
        std::memcpy(p, &header, sizeof header);
    }
    return at;
}

void Writer::closeNest(std::size_t nest) {
    if (!fits_) {
        return;
    }
    // Attributes that each fit can together outgrow the nest's 16-bit length.
    if (size_ - nest > UINT16_MAX) {
        fits_ = false;
        return;
    }
    const auto length = static_cast<std::uint16_t>(size_ - nest);  // nla_len, first in the header
    std::memcpy(buf_.data() + nest, &length, sizeof length);
}

bool Messages::next(Message& message) {
    if (rest_.size() < NLMSG_HDRLEN) {
        return false;
    }
    const auto header = readAt<nlmsghdr>(rest_);
    // A length below the header size would make the subtraction below wrap, and one beyond the
    // rest would read past the datagram.
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > rest_.size()) {
        return false;
    }
    message.type = header.nlmsg_type;
    message.flags = header.nlmsg_flags;
    message.seq = header.nlmsg_seq;
    message.payload = rest_.subspan(NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    // The last message may come without its padding, so the step is capped at what is left.
    rest_ = rest_.subspan(std::min<std::size_t>(align4(header.nlmsg_len), rest_.size()));
    return true;
}

std::optional<int> errorOf(const Message& message) {
    if (message.type != NLMSG_ERROR || message.payload.size() < sizeof(nlmsgerr)) {
        return std::nullopt;
    }
    // The kernel sends negative errno values, so -2 comes back as 2 (ENOENT); 0 is an
    // acknowledgement.
    return -readAt<nlmsgerr>(message.payload).error;
}

Attributes Attributes::of(const Message& message) {
    if (message.payload.size() < sizeof(nfgenmsg)) {
        Attributes none{{}};
        // Marked so that a payload too short for its header is not taken for a message without
        // attributes.
        none.malformed_ = true;
        return none;
    }
    return Attributes{message.payload.subspan(align4(sizeof(nfgenmsg)))};
}

bool Attributes::next(Attribute& attribute) {
    // Running out exactly here is the normal end; leftover bytes that form no attribute set
    // malformed_ instead.
    if (rest_.empty()) {
        return false;
    }
    if (rest_.size() < NLA_HDRLEN) {
        malformed_ = true;
        return false;
    }
    const auto header = readAt<nlattr>(rest_);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > rest_.size()) {
        malformed_ = true;
        return false;
    }
    // The mask strips the nested and byte-order flag bits, leaving a type that can be compared
    // directly.
    attribute.type = static_cast<std::uint16_t>(header.nla_type & NLA_TYPE_MASK);
    attribute.value = rest_.subspan(NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
    rest_ = rest_.subspan(std::min<std::size_t>(align4(header.nla_len), rest_.size()));
    return true;
}

std::optional<std::uint32_t> bigEndian32(const Attribute& attribute) {
    if (attribute.value.size() != sizeof(std::uint32_t)) {
        return std::nullopt;
    }
    return ntohl(readAt<std::uint32_t>(attribute.value));
}

}  // namespace nft::netlink
