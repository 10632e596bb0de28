/*
 * Checks and builds the messages that pass between the service and the command runner.
 * admitRequest judges a request's indices against the catalogue, makeReply packs an outcome with
 * its path, and readReply accepts such a reply only if its lengths agree.
 */
#include "pftables/runner_protocol.h"

#include <algorithm>
#include <cstring>

namespace pftables {

Admission admitRequest(const void* bytes, std::size_t size, const RunnerCatalogue& catalogue) {
    Admission admission;
    if (size != sizeof(RunnerRequest)) {
        return admission;
    }
    std::memcpy(&admission.request, bytes, sizeof(RunnerRequest));
    const RunnerRequest& request = admission.request;
    // The group is checked first because the table and host lists are looked up through it; with 2
    // hosts, host 1 passes and host 2 is refused.
    const bool named = request.group < catalogue.size() && request.table < catalogue[request.group].tables.size() &&
                       request.host < catalogue[request.group].hosts.size() &&
                       (request.operation == static_cast<std::uint32_t>(Operation::add) ||
                        request.operation == static_cast<std::uint32_t>(Operation::del));
    admission.verdict = named ? Admission::Verdict::accepted : Admission::Verdict::refused;
    return admission;
}

RunnerReply makeReply(std::uint32_t id, CommandOutcome outcome, const std::string& path) {
    RunnerReply reply;
    reply.id = id;
    reply.outcome = outcome;
    reply.pathLength = static_cast<std::uint32_t>(std::min(path.size(), sizeof reply.path));
    std::memcpy(reply.path, path.data(), reply.pathLength);
    return reply;
}

std::optional<RunnerReply> readReply(const void* bytes, std::size_t size) {
    RunnerReply reply;
    if (size < replyHeaderSize || size > sizeof reply) {
        return std::nullopt;
    }
    std::memcpy(&reply, bytes, size);
    // A reply of replyHeaderSize + 5 bytes must say pathLength 5; any other length, or an outcome
    // past refused, gives nothing.
    if (reply.pathLength != size - replyHeaderSize || reply.outcome > CommandOutcome::refused) {
        return std::nullopt;
    }
    return reply;
}

}  // namespace pftables
