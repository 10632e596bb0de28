#include "channel/runner_protocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace channel {

namespace {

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

    bool number(std::uint32_t& value) {
        if (rest_.size() < sizeof value) {
            return false;
        }
        std::memcpy(&value, rest_.data(), sizeof value);
        rest_.remove_prefix(sizeof value);
        return true;
    }

    bool strings(std::vector<std::string>& out) {
        std::uint32_t count = 0;
        // Each string takes at least its length: a count beyond that is a fault, not a size to reserve.
        if (!number(count) || count > rest_.size() / sizeof count) {
            return false;
        }
        out.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t length = 0;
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
    if (size != sizeof(RunnerRequest)) {
        return admission;
    }
    std::memcpy(&admission.request, bytes, sizeof(RunnerRequest));
    const RunnerRequest& request = admission.request;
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
    if (reply.pathLength != size - replyHeaderSize || reply.outcome > CommandOutcome::refused) {
        return std::nullopt;
    }
    return CommandAnswer{reply.id, reply.outcome, std::string(reply.path, reply.pathLength)};
}

ssize_t receiveDatagram(int channel, void* into, std::size_t size) {
    ssize_t received = 0;
    do {
        received = ::recv(channel, into, size, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    return received;
}

bool sendDatagram(int channel, const void* bytes, std::size_t size) {
    ssize_t sent = 0;
    do {
        sent = ::send(channel, bytes, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

}  // namespace channel
