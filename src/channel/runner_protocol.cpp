/*
 * Packs and unpacks what the main process and the command runner send each other as datagrams.
 * sendFrame puts a header before a payload, and receiveFrame checks that header against the
 * datagram's size; the payload then goes to the decoder for its type, which checks sizes before it
 * copies. Numbers keep the host's byte order and structs their memory layout, so both ends must
 * agree on these. Decoded strings are copies, while a received payload is a view into the caller's
 * buffer.
 */
#include "channel/runner_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace channel {

namespace {

// Keeps only the low 32 bits, so a count or length must stay below 2^32.
void appendNumber(std::string& out, std::size_t value) {
    const auto number = static_cast<std::uint32_t>(value);
    out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void appendStrings(std::string& out, const std::vector<std::string>& strings) {
    appendNumber(out, strings.size());
    for (const std::string& text : strings) {
        appendNumber(out, text.size());
        out += text;
    }
}

// Reads from the front of `rest`, failing once it runs short.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    // Copied with memcpy because a number after a string of odd length is not aligned. When too
    // little is left, neither `value` nor the position changes.
    bool number(std::uint32_t& value) {
        if (rest_.size() < sizeof value) {
            return false;
        }
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return true;
    }

    // After a failure `out` may hold the strings read so far and the position is inside the list,
    // so the caller has to give up the whole text.
    bool strings(std::vector<std::string>& out) {
        std::uint32_t count = 0;
        // Each string takes at least its length: a count beyond that is a fault, not a size to reserve.
        if (!number(count) || count > rest_.size() / sizeof count) {
            return false;
        }
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = 0;
            // Compared with what is left after the length itself was taken: remove_prefix beyond
            // the end would be undefined.
            if (!number(length) || length > rest_.size()) {
                return false;
            }
            out.emplace_back(rest_.substr(0, length));
            rest_.remove_prefix(length);
        }
        return true;
    }

    bool atEnd() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string encodeCatalogue(const RunnerCatalogue& catalogue) {
    std::string out;
    appendNumber(out, catalogue.size());
    for (const RunnerGroup& group : catalogue) {
        appendStrings(out, group.tables);
        appendStrings(out, group.hosts);
    }
    return out;
}

std::optional<RunnerCatalogue> decodeCatalogue(std::string_view bytes) {
    Reader reader(bytes);
    std::uint32_t groups = 0;
    // A group takes at least 8 bytes, the counts of its two lists, so 20 bytes can announce at
    // most 2 groups (20 / 8). This bounds the vector made below before any group has been read.
    if (!reader.number(groups) || groups > bytes.size() / (2 * sizeof groups)) {
        return std::nullopt;
    }
    RunnerCatalogue catalogue(groups);
    for (RunnerGroup& group : catalogue) {
        if (!reader.strings(group.tables) || !reader.strings(group.hosts)) {
            return std::nullopt;
        }
    }
    if (!reader.atEnd()) {
        return std::nullopt;
    }
    return catalogue;
}

Admission admitRequest(const void* bytes, std::size_t size, const RunnerCatalogue& catalogue) {
    Admission admission;
    // On a wrong size the verdict keeps its default, malformed, and the request stays zero.
    if (size != sizeof(RunnerRequest)) {
        return admission;
    }
    std::memcpy(&admission.request, bytes, sizeof(RunnerRequest));
    const RunnerRequest& request = admission.request;
    // The group is tested first, since the later tests index the catalogue with it. In a group of
    // 2 tables, table 1 passes and table 2 is refused.
    const bool named = request.group < catalogue.size() && request.table < catalogue[request.group].tables.size() &&
                       request.host < catalogue[request.group].hosts.size() &&
                       (request.operation == static_cast<std::uint32_t>(Operation::add) ||
                        request.operation == static_cast<std::uint32_t>(Operation::del));
    admission.verdict = named ? Admission::Verdict::accepted : Admission::Verdict::refused;
    return admission;
}

RunnerReply makeReply(const CommandAnswer& answer) {
    RunnerReply reply;
    reply.id = answer.id;
    reply.outcome = answer.outcome;
    // A path longer than the array is cut to its 4096 bytes. No NUL is added: pathLength alone
    // tells where the path ends, and the bytes after it stay uninitialised.
    reply.pathLength = static_cast<std::uint32_t>(std::min(answer.path.size(), sizeof reply.path));
    std::memcpy(reply.path, answer.path.data(), reply.pathLength);
    return reply;
}

std::optional<CommandAnswer> readReply(const void* bytes, std::size_t size) {
    RunnerReply reply;
    if (size < replyHeaderSize || size > sizeof reply) {
        return std::nullopt;
    }
    std::memcpy(&reply, bytes, size);
    // The header takes 12 bytes, so a reply of 22 must give a pathLength of 10. Outcomes above
    // `refused` are turned away, so `lost`, which only the main process makes, is not taken from
    // the channel.
    if (reply.pathLength != size - replyHeaderSize || reply.outcome > CommandOutcome::refused) {
        return std::nullopt;
    }
    return CommandAnswer{reply.id, reply.outcome, std::string(reply.path, reply.pathLength)};
}

std::optional<Greeting> readGreeting(std::string_view payload) {
    Greeting greeting;
    if (payload.size() != sizeof greeting) {
        return std::nullopt;
    }
    std::memcpy(&greeting, payload.data(), sizeof greeting);
    // The received bytes need not hold a NUL; without this one, reading the reason as a C string
    // could run past the array.
    greeting.reason[sizeof greeting.reason - 1] = '\0';
    return greeting;
}

std::optional<std::uint64_t> readCatalogueSize(std::string_view payload) {
    std::uint64_t size = 0;
    if (payload.size() != sizeof size) {
        return std::nullopt;
    }
    std::memcpy(&size, payload.data(), sizeof size);
    if (size > largestCatalogue) {
        return std::nullopt;
    }
    return size;
}

std::optional<Frame> readFrame(const void* bytes, std::size_t size) {
    FrameHeader header;
    if (size < frameHeaderSize) {
        return std::nullopt;
    }
    std::memcpy(&header, bytes, frameHeaderSize);
    // A datagram of 14 bytes must give a length of 10 after its 4-byte header, so the view made
    // below ends exactly where the datagram does.
    if (header.length != size - frameHeaderSize) {
        return std::nullopt;
    }
    return Frame{static_cast<FrameType>(header.type),
                 std::string_view(static_cast<const char*>(bytes) + frameHeaderSize, header.length)};
}

Sent sendFrame(int channel, FrameType type, const void* payload, std::size_t size, Blocking blocking) {
    // The length field has 16 bits: a payload over 65535 bytes would carry a wrong length, and the
    // receiver would drop the frame.
    FrameHeader header{static_cast<std::uint16_t>(type), static_cast<std::uint16_t>(size)};
    // Two parts in one sendmsg make one datagram without first joining them in a buffer. The
    // const_cast is needed because iovec has no const pointer; sending only reads the payload.
    iovec parts[2] = {{&header, frameHeaderSize}, {const_cast<void*>(payload), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const int flags = MSG_NOSIGNAL | (blocking == Blocking::dontWait ? MSG_DONTWAIT : 0);
    ssize_t sent = 0;
    do {
        sent = ::sendmsg(channel, &message, flags);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno == EAGAIN) {
        return Sent::full;
    }
    return sent == static_cast<ssize_t>(frameHeaderSize + size) ? Sent::whole : Sent::failed;
}

Received receiveFrame(int channel, void* buffer, std::size_t capacity, Blocking blocking) {
    // MSG_TRUNC: the datagram's whole size, so that one longer than the buffer shows as such.
    const int flags = MSG_TRUNC | (blocking == Blocking::dontWait ? MSG_DONTWAIT : 0);
    ssize_t size = 0;
    do {
        size = ::recv(channel, buffer, capacity, flags);
    } while (size < 0 && errno == EINTR);
    if (size < 0 && errno == EAGAIN) {
        return {Received::Status::none, {}};
    }
    // Zero can mean the end because no frame is empty: even one without a payload has its header.
    if (size <= 0) {
        return {Received::Status::closed, {}};
    }
    const auto whole = static_cast<std::size_t>(size);
    // `whole` may exceed the capacity, and the buffer then holds only the beginning; readFrame
    // would make a view past its end.
    const std::optional<Frame> frame = whole <= capacity ? readFrame(buffer, whole) : std::nullopt;
    if (!frame) {
        return {Received::Status::dropped, {}};
    }
    return {Received::Status::frame, *frame};
}

// The view points into `buffer`, so it must be used or copied before the next receive into the
// same buffer.
std::optional<std::string_view> receiveExpected(int channel, FrameType type, void* buffer, std::size_t capacity) {
    const Received received = receiveFrame(channel, buffer, capacity, Blocking::wait);
    if (received.status != Received::Status::frame || received.frame.type != type) {
        return std::nullopt;
    }
    return received.frame.payload;
}

}  // namespace channel
