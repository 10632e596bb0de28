/*
 * Turns a command line and two settings into a filled Request, or returns the Refusal of the first
 * check that fails. The shape of the command line is judged first, with status 2, then the table
 * name, the family, the nftables table and the address, with status 1. The set name is built last,
 * because its suffix depends on the kind of address found. After a refusal the request may be
 * partly filled, so it is usable only when nothing is returned. Its views of the table and address
 * point into the caller's strings, which must outlive it.
 */
#include "request.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>

#include <cstring>

namespace nft {
namespace {

// The kernel's limits on names, with the terminating NUL (NFT_TABLE_MAXNAMELEN, NFT_SET_MAXNAMELEN).
constexpr std::size_t maxTableName = 255;
constexpr std::size_t maxSetName = 255;
constexpr std::string_view setSuffix = "_v4";  // and "_v6", of the same length

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

Refusal refuse(std::string_view what, std::string_view value, std::string_view rule) {
    Refusal r{1, {}};
    r.message.add("invalid ").add(what).add(' ').addQuoted(value).add(": ").add(rule);
    return r;
}

struct Family {
    std::string_view name;
    std::uint16_t number;
};

constexpr Family families[] = {
    {"ip", NFPROTO_IPV4}, {"ip6", NFPROTO_IPV6},      {"inet", NFPROTO_INET},
    {"arp", NFPROTO_ARP}, {"bridge", NFPROTO_BRIDGE}, {"netdev", NFPROTO_NETDEV},
};

// Checks the name that becomes the front part of the set name, so the limits here are those of a
// set name. The loop passes over an empty name, which therefore needs its own test before name[0]
// is read.
std::optional<Refusal> checkTable(std::string_view name) {
    for (char c : name) {
        if (!isLetter(c) && !isDigit(c) && c != '_') {
            return refuse("table name", name, "only letters, digits and underscores");
        }
    }
    if (name.empty()) {
        return refuse("table name", name, "only letters, digits and underscores");
    }
    if (isDigit(name[0])) {
        return refuse("table name", name, "nftables set names cannot begin with a digit");
    }
    // The suffix takes 3 characters: a name of 252 gives 255 and passes, one of 253 gives 256 and
    // is refused. The copies into request.set rely on this bound.
    if (name.size() + setSuffix.size() > maxSetName) {
        return refuse("table name", name, "at most 252 characters (nftables set names hold 255)");
    }
    return std::nullopt;
}

// Unlike checkTable it lets '-' through after the first character, and no suffix is added, so the
// full 255 characters are available.
std::optional<Refusal> checkNftTable(std::string_view name) {
    constexpr std::string_view rule = "letters, digits, '_' and '-', not first a digit or '-'";
    if (name.empty() || isDigit(name[0]) || name[0] == '-') {
        return refuse("TABLEWARDEN_NFT_TABLE", name, rule);
    }
    for (char c : name) {
        if (!isLetter(c) && !isDigit(c) && c != '_' && c != '-') {
            return refuse("TABLEWARDEN_NFT_TABLE", name, rule);
        }
    }
    if (name.size() > maxTableName) {
        return refuse("TABLEWARDEN_NFT_TABLE", name, "at most 255 characters");
    }
    return std::nullopt;
}

}  // namespace

std::optional<Refusal> readRequest(int argc, char* const argv[], const char* familySetting, const char* tableSetting,
                                   Request& request) {
    // The count is tested first, so that argv[1] to argv[5] exist when they are read here and
    // below.
    if (argc != 6 || std::strcmp(argv[1], "-t") != 0 || std::strcmp(argv[3], "-T") != 0) {
        Refusal r{2, {}};
        r.message.add(usage);
        return r;
    }
    std::string_view op = argv[4];
    if (op == "add") {
        request.op = Op::add;
    } else if (op == "del") {
        request.op = Op::del;
    } else {
        Refusal r{2, {}};
        r.message.add(usage);
        return r;
    }

    std::string_view table = argv[2];
    if (auto refused = checkTable(table)) {
        return refused;
    }

    // An empty setting counts as unset, as it would in a shell's ${VAR:-default}.
    std::string_view family = familySetting && *familySetting ? familySetting : "inet";
    request.family = 0;
    for (const Family& f : families) {
        if (f.name == family) {
            request.family = f.number;
            request.familyName = f.name;
        }
    }
    // A match is recognised by its name, so familyName has to be empty on entry, as it is in a new
    // Request.
    if (request.familyName.empty()) {
        return refuse("TABLEWARDEN_NFT_FAMILY", family, "ip, ip6, inet, arp, bridge or netdev");
    }
    request.table = tableSetting && *tableSetting ? tableSetting : "tablewarden";
    if (auto refused = checkNftTable(request.table)) {
        return refused;
    }

    // inet_pton takes exactly the literal forms: dotted decimal without leading zeros, and the
    // IPv6 text forms without zone or brackets.
    request.address = argv[5];
    if (inet_pton(AF_INET, argv[5], request.key) == 1) {
        request.ipv6 = false;
        request.keyLength = 4;
    } else if (inet_pton(AF_INET6, argv[5], request.key) == 1) {
        request.ipv6 = true;
        request.keyLength = 16;
        // An IPv4-mapped address (::ffff:a.b.c.d) is reached over IPv4, so its packets can
        // only match the _v4 set: it goes there, as the IPv4 address, for add and del alike.
        constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(request.key, mappedPrefix, sizeof mappedPrefix) == 0) {
            std::memmove(request.key, request.key + 12, 4);
            // Clears what the 16-byte form left behind the 4 bytes now at the front, including the
            // two 0xff of the prefix.
            std::memset(request.key + 4, 0, 12);
            request.ipv6 = false;
            request.keyLength = 4;
        }
    } else {
        return refuse("address", request.address, "not a literal IPv4 or IPv6 address");
    }

    std::memcpy(request.set, table.data(), table.size());
    // One byte more than the suffix is copied, to take the literal's NUL along: "web" becomes
    // "web_v4" in 7 bytes. The longest table name fills the array exactly, 252 + 3 + 1 = 256.
    std::memcpy(request.set + table.size(), request.ipv6 ? "_v6" : "_v4", setSuffix.size() + 1);
    return std::nullopt;
}

}  // namespace nft
