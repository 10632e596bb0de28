#pragma once
/* What one call asks for, read from the command line and the two settings in the environment,
 * and checked completely before anything is sent to the kernel. */

#include <stdbool.h>
#include <stdint.h>

#include "line.h"

#ifdef __cplusplus
extern "C" {
#endif

enum nft_op { NFT_OP_ADD, NFT_OP_DEL };

struct nft_request {
    enum nft_op op;
    uint16_t family; /* NFPROTO_* */
    const char* family_name;
    const char* table; /* the nftables table holding the sets */
    char set[256];     /* TABLE_v4 or TABLE_v6, NUL-terminated, as netlink sends it */
    bool ipv6;
    unsigned char key[16]; /* the address in network order */
    uint32_t key_length;
    const char* address; /* as given, for messages */
};

#define NFT_USAGE "usage: pfctl -t TABLE -T add|del ADDRESS"

/* Reads the call; family_setting and table_setting are TABLEWARDEN_NFT_FAMILY and
 * TABLEWARDEN_NFT_TABLE, null when unset. Returns 0 for a call to make, or the exit status of a
 * refused one (1 for a refused value, 2 for a command line of another shape) with its message
 * in *message. */
int nft_read_request(int argc, char* const argv[], const char* family_setting, const char* table_setting,
                     struct nft_request* request, struct nft_line* message);

/* A literal address, exactly as inet_pton(3) of the GNU C library takes it: dotted decimal
 * without leading zeros, and the IPv6 text forms without zone or brackets. Returns its length
 * in bytes (4 or 16, written to key in network order), or 0 for anything else. */
int nft_parse_address(const char* text, unsigned char key[16]);

#ifdef __cplusplus
}
#endif
