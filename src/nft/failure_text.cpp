#include "failure_text.h"

#include <linux/netfilter/nf_tables.h>

#include <cerrno>
#include <cstring>

namespace nft {
namespace {

// nft's ids of the two address types, kept by the kernel as the set's key type. A
// concatenation's id packs the ids of its parts, so `ipv4_addr . ipv4_addr` never equals one.
constexpr std::uint32_t typeIpv4Addr = 7;
constexpr std::uint32_t typeIpv6Addr = 8;

Line& addWhere(Line& line, const Request& r) {
    return line.add(r.familyName).add(' ').add(r.table).add(' ').add(r.set);
}

}  // namespace

std::optional<Line> describeUnfitSet(const Request& r, const SetShape& shape) {
    const char* problem = nullptr;
    if (shape.flags & (NFT_SET_MAP | NFT_SET_OBJECT)) {
        problem = "it is a map";
    } else if (shape.flags & NFT_SET_INTERVAL) {
        problem = "it has the interval flag";
    } else if (shape.flags & NFT_SET_CONSTANT) {
        problem = "it has the constant flag";
    } else if (shape.keyType != (r.ipv6 ? typeIpv6Addr : typeIpv4Addr) || shape.keyLength != r.keyLength) {
        // Checked by type, not length alone: a mark set or a 16-byte concatenation would take
        // the address as other data.
        problem = r.ipv6 ? "its elements are not IPv6 addresses" : "its elements are not IPv4 addresses";
    }
    if (!problem) {
        return std::nullopt;
    }
    Line line;
    line.add("nftables set \"");
    addWhere(line, r).add("\" cannot hold ").add(r.address).add(": ").add(problem);
    line.add("; it must be a plain set, as made by: nft add set ");
    addWhere(line, r).add(" '{ type ").add(r.ipv6 ? "ipv6_addr" : "ipv4_addr").add("; }'");
    return line;
}

Line failureLine(const Request& r, const Answer& answer) {
    Line line;
    line.add("could not ").add(r.op == Op::add ? "add " : "delete ").add(r.address);
    line.add(r.op == Op::add ? " to" : " from").add(" nftables set \"");
    addWhere(line, r).add("\": ");
    const int e = answer.error;
    const char* type = r.ipv6 ? "ipv6_addr" : "ipv4_addr";

    if (answer.stage == Stage::noAnswer && e == 0) {
        return line.add("the kernel did not answer within 5 seconds; the change may or may not have been made");
    }
    if (e == EPROTONOSUPPORT || (answer.stage == Stage::kernel && e == EOPNOTSUPP)) {
        return line.add(
            "this kernel has no nf_tables (nftables): load the module nf_tables or use a kernel built with it");
    }
    if (answer.stage == Stage::open && e == EAFNOSUPPORT) {
        return line.add(
            "netlink sockets are not allowed here; a systemd unit needs AF_NETLINK in RestrictAddressFamilies=");
    }
    if (answer.stage == Stage::kernel) {
        switch (e) {
            case ENOENT:
                line.add("the set or its table does not exist: create them first, e.g. nft add table ");
                line.add(r.familyName).add(' ').add(r.table).add(" && nft add set ");
                return addWhere(line, r).add(" '{ type ").add(type).add("; }'");
            case EPERM:
            case EACCES: return line.add("no permission: run it as root or with the capability CAP_NET_ADMIN");
            case EINVAL:
                return line
                    .add("the kernel refused the element (Invalid argument): the set must be a plain set of type ")
                    .add(type);
            case ENFILE: return line.add("the set is full: raise its size limit or remove elements");
            default: break;
        }
    }
    // The C library's own text, never translated: strerror would link in the message catalogues
    // and their loader, which this program, never leaving the C locale, does not need.
    if (const char* text = strerrordesc_np(e)) {
        return line.add(text);
    }
    return line.add("Unknown error ").addNumber(static_cast<unsigned long>(e));
}

}  // namespace nft
