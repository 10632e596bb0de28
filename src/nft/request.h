#pragma once
// What one call asks for, read from the command line and the two settings in the environment,
// and checked completely before anything is sent to the kernel.

#include <cstdint>
#include <optional>
#include <string_view>

#include "line.h"

namespace nft {

enum class Op { add, del };

struct Request {
    Op op = Op::add;
    std::uint16_t family = 0;  // NFPROTO_*
    std::string_view familyName;
    std::string_view table;  // the nftables table holding the sets
    char set[256] = {};      // TABLE_v4 or TABLE_v6, NUL-terminated, as netlink sends it
    bool ipv6 = false;
    unsigned char key[16] = {};  // the address in network order
    std::uint32_t keyLength = 0;
    std::string_view address;  // as given, for messages
};

// A refused call: the exit status (1 for a refused value, 2 for a command line of another
// shape) and the message.
struct Refusal {
    int status;
    Line message;
};

inline constexpr std::string_view usage = "usage: pfctl -t TABLE -T add|del ADDRESS";

// familySetting and tableSetting are TABLEWARDEN_NFT_FAMILY and TABLEWARDEN_NFT_TABLE, null
// when unset.
std::optional<Refusal> readRequest(int argc, char* const argv[], const char* familySetting, const char* tableSetting,
                                   Request& request);

}  // namespace nft
