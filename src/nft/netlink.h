#pragma once
// The little of netlink the backend speaks: requests written into a buffer of the caller's (a
// netlink header, the nfnetlink header, attributes and nests of them, several messages back to
// back for a batch), and the kernel's answers read message by message, attribute by attribute.
// Written here rather than taken from a library so that the backend links statically with
// nothing but the C library: a start that maps no shared library costs a third less.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace nft::netlink {

class Writer {
public:
    explicit Writer(std::span<unsigned char> buffer) : buf_(buffer) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A message with its nfnetlink header (family, version 0, resource id), open for attributes
    // until end(). NLM_F_REQUEST is always set.
    void begin(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint8_t family,
               std::uint16_t resourceId = 0);
    void end();

    void put(std::uint16_t type, const void* data, std::size_t size);
    // With its terminating NUL, as the kernel's string attributes are sent.
    void putString(std::uint16_t type, const char* text);
    // A nest holds the attributes put between the two calls; open returns what close needs.
    std::size_t openNest(std::uint16_t type);
    void closeNest(std::size_t nest);

    // False once anything did not fit: the buffer then holds nothing that may be sent.
    bool fits() const { return fits_; }
    std::span<const unsigned char> bytes() const { return buf_.first(size_); }

private:
    unsigned char* reserve(std::size_t size);  // zeroed, padded to 4 bytes; null if it does not fit

    std::span<unsigned char> buf_;
    std::size_t size_ = 0;
    std::size_t message_ = 0;  // where the open message starts
    bool open_ = false;
    bool fits_ = true;
};

struct Message {
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::span<const unsigned char> payload;  // what follows the netlink header
};

// The messages of one datagram in order. A length that cannot be right ends the walk.
class Messages {
public:
    explicit Messages(std::span<const unsigned char> datagram) : rest_(datagram) {}
    bool next(Message& message);

private:
    std::span<const unsigned char> rest_;
};

// An error message's errno value (0 for an acknowledgement); nothing for any other message, or
// for an error message too short to hold one.
std::optional<int> errorOf(const Message& message);

struct Attribute {
    std::uint16_t type = 0;  // without the nested and byte-order flags
    std::span<const unsigned char> value;
};

// The attributes of an nfnetlink message (after its nfnetlink header), or of a nest.
class Attributes {
public:
    explicit Attributes(std::span<const unsigned char> area) : rest_(area) {}
    static Attributes of(const Message& message);
    bool next(Attribute& attribute);
    // True when the walk ended on bytes that are not an attribute.
    bool malformed() const { return malformed_; }

private:
    std::span<const unsigned char> rest_;
    bool malformed_ = false;
};

// A 32-bit value in network order, as nf_tables sends its numbers; nothing if the size is wrong.
std::optional<std::uint32_t> bigEndian32(const Attribute& attribute);

}  // namespace nft::netlink
