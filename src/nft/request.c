/*
 * Turns the command line and the two settings into a checked request: operation, family, nftables
 * table, set name and address key. The checks run one after another, and the first to fail writes
 * its message and returns the exit status, so the request is complete only when 0 comes back. The
 * address is tried as IPv4, then as IPv6, and the outcome decides the suffix of the set name. The
 * request keeps pointers to the address argument and to the table setting, so both must outlive
 * it.
 */
#include "request.h"

#include <linux/netfilter.h>
#include <string.h>

/* The kernel's limits on names, with the terminating NUL (NFT_TABLE_MAXNAMELEN, NFT_SET_MAXNAMELEN). */
enum { max_table_name = 255, max_set_name = 255, set_suffix_length = 3 /* "_v4" and "_v6" */ };

/* Compares ASCII ranges, so the locale has no say and a byte of a multi-byte character is refused. */
static bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Builds "invalid WHAT VALUE: RULE" and returns status 1, so a check can pass the result straight
   on. */
static int refuse(struct nft_line* message, const char* what, const char* value, const char* rule) {
    nft_line_clear(message);
    nft_line_add(message, "invalid ");
    nft_line_add(message, what);
    nft_line_add_char(message, ' ');
    nft_line_add_quoted(message, value);
    nft_line_add(message, ": ");
    nft_line_add(message, rule);
    return 1;
}

static int usage(struct nft_line* message) {
    nft_line_clear(message);
    nft_line_add(message, NFT_USAGE);
    return 2;
}

struct family {
    const char* name;
    uint16_t number;
};

/* The names have static storage, so a request can keep a pointer to one. */
static const struct family families[] = {
    {"ip", NFPROTO_IPV4}, {"ip6", NFPROTO_IPV6},      {"inet", NFPROTO_INET},
    {"arp", NFPROTO_ARP}, {"bridge", NFPROTO_BRIDGE}, {"netdev", NFPROTO_NETDEV},
};

static int check_table(const char* name, struct nft_line* message) {
    for (const char* c = name; *c; ++c) {
        if (!is_letter(*c) && !is_digit(*c) && *c != '_') {
            return refuse(message, "table name", name, "only letters, digits and underscores");
        }
    }
    /* The loop above has nothing to look at in an empty name and lets it through. */
    if (!*name) {
        return refuse(message, "table name", name, "only letters, digits and underscores");
    }
    if (is_digit(name[0])) {
        return refuse(message, "table name", name, "nftables set names cannot begin with a digit");
    }
    /* 252 characters and the suffix make 255, which with the NUL exactly fill the 256 bytes of
       `set`. The copies at the end of nft_read_request rely on this. */
    if (strlen(name) + set_suffix_length > max_set_name) {
        return refuse(message, "table name", name, "at most 252 characters (nftables set names hold 255)");
    }
    return 0;
}

static int check_nft_table(const char* name, struct nft_line* message) {
    static const char rule[] = "letters, digits, '_' and '-', not first a digit or '-'";
    /* The first character has stricter rules than the others; testing for an empty name first
       keeps name[0] meaningful. */
    if (!*name || is_digit(name[0]) || name[0] == '-') {
        return refuse(message, "TABLEWARDEN_NFT_TABLE", name, rule);
    }
    for (const char* c = name; *c; ++c) {
        if (!is_letter(*c) && !is_digit(*c) && *c != '_' && *c != '-') {
            return refuse(message, "TABLEWARDEN_NFT_TABLE", name, rule);
        }
    }
    if (strlen(name) > max_table_name) {
        return refuse(message, "TABLEWARDEN_NFT_TABLE", name, "at most 255 characters");
    }
    return 0;
}

/* The two parsers take exactly the texts that the GNU C library's inet_pton takes, so that the addresses
 * taken are the same whichever C library the program is linked with. */
static bool parse_ipv4(const char* src, const char* end, unsigned char out[4]) {
    /* Octets are gathered here and copied out only on success, so a failed attempt leaves `out`
       untouched. */
    unsigned char tmp[4] = {0};
    unsigned char* tp = tmp;
    bool saw_digit = false;
    int octets = 0;
    while (src < end) {
        const char ch = *src++;
        if (is_digit(ch)) {
            /* Can reach 2559 (255 * 10 + 9), so it is checked as an unsigned before it is stored
               in a byte. */
            const unsigned value = *tp * 10u + (unsigned)(ch - '0');
            /* A digit after a leading zero is refused: "0" passes, "00" and "01" do not. */
            if (saw_digit && *tp == 0) {
                return false;
            }
            if (value > 255) {
                return false;
            }
            *tp = (unsigned char)value;
            if (!saw_digit) {
                if (++octets > 4) {
                    return false;
                }
                saw_digit = true;
            }
        } else if (ch == '.' && saw_digit) {
            /* Refused before `tp` can step past the four bytes. */
            if (octets == 4) {
                return false;
            }
            *++tp = 0;
            saw_digit = false;
        } else {
            return false;
        }
    }
    /* Catches both "1.2.3" and "1.2.3.", as an octet counts only from its first digit. */
    if (octets < 4) {
        return false;
    }
    memcpy(out, tmp, 4);
    return true;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/* Writes the groups to `tmp` from the left and notes in `colon` where "::" stood. Once the text is
   read, whatever follows that mark is moved to the right end. */
static bool parse_ipv6(const char* src, const char* end, unsigned char out[16]) {
    unsigned char tmp[16] = {0};
    unsigned char* tp = tmp;
    unsigned char* const tend = tmp + 16;
    unsigned char* colon = NULL;
    if (src == end) {
        return false;
    }
    /* A leading "::" needs care: a lone leading ':' is refused. */
    if (*src == ':') {
        /* Only the first colon is skipped; the loop meets the second with no digits before it and
           so records the gap. */
        ++src;
        if (src == end || *src != ':') {
            return false;
        }
    }
    /* Start of the current group. A dotted tail has to be read again from here, because its first
       octet has already been taken for hex digits when the dot shows up. */
    const char* token = src;
    int digits = 0; /* hex digits since the last colon */
    unsigned value = 0;
    while (src < end) {
        const char ch = *src++;
        const int digit = hex_value(ch);
        if (digit >= 0) {
            /* Four digits at most keep `value` within 16 bits. */
            if (digits == 4) {
                return false;
            }
            value = value << 4 | (unsigned)digit;
            ++digits;
            continue;
        }
        if (ch == ':') {
            token = src;
            if (digits == 0) {
                /* A second "::" would leave the length of both gaps open. */
                if (colon) {
                    return false;
                }
                colon = tp;
                continue;
            }
            /* A single colon at the end, as in "1:", is refused; "1::" ends in the branch above
               instead. */
            if (src == end) {
                return false;
            }
            if (tp + 2 > tend) {
                return false;
            }
            *tp++ = (unsigned char)(value >> 8);
            *tp++ = (unsigned char)value;
            digits = 0;
            value = 0;
            continue;
        }
        /* The dotted tail needs four free bytes and must run to the end of the text. Clearing
           `digits` keeps its half-read first octet from being stored as a group below. */
        if (ch == '.' && tp + 4 <= tend && parse_ipv4(token, end, tp)) {
            tp += 4;
            digits = 0;
            break;
        }
        return false;
    }
    /* The last group has no colon after it, so it is stored here. */
    if (digits > 0) {
        if (tp + 2 > tend) {
            return false;
        }
        *tp++ = (unsigned char)(value >> 8);
        *tp++ = (unsigned char)value;
    }
    if (colon) {
        /* "::" stands for at least one group of zeros. */
        if (tp == tend) {
            return false;
        }
        /* For "1::2", four bytes are written and `colon` is at offset 2, so n is 2: 00 02 moves to
           offset 14, and the 12 bytes from offset 2 are zeroed. */
        const size_t n = (size_t)(tp - colon);
        memmove(tend - n, colon, n);
        memset(colon, 0, (size_t)(tend - n - colon));
        tp = tend;
    }
    /* Without "::" the text must have filled all 16 bytes. */
    if (tp != tend) {
        return false;
    }
    memcpy(out, tmp, 16);
    return true;
}

int nft_parse_address(const char* text, unsigned char key[16]) {
    const char* end = text + strlen(text);
    /* Success here writes only the first 4 bytes of `key`; the others keep what they held. */
    if (parse_ipv4(text, end, key)) {
        return 4;
    }
    if (parse_ipv6(text, end, key)) {
        return 16;
    }
    return 0;
}

int nft_read_request(int argc, char* const argv[], const char* family_setting, const char* table_setting,
                     struct nft_request* request, struct nft_line* message) {
    /* The count is tested first, so the arguments read after it exist. */
    if (argc != 6 || strcmp(argv[1], "-t") != 0 || strcmp(argv[3], "-T") != 0) {
        return usage(message);
    }
    if (strcmp(argv[4], "add") == 0) {
        request->op = NFT_OP_ADD;
    } else if (strcmp(argv[4], "del") == 0) {
        request->op = NFT_OP_DEL;
    } else {
        return usage(message);
    }

    const char* table = argv[2];
    int status = check_table(table, message);
    if (status) {
        return status;
    }

    /* An empty setting counts as unset, as it would in a shell's ${VAR:-default}. */
    const char* family = family_setting && *family_setting ? family_setting : "inet";
    /* Stays null when no name matches, which is how an unknown family is noticed after the loop. */
    request->family_name = NULL;
    for (size_t i = 0; i < sizeof families / sizeof families[0]; ++i) {
        if (strcmp(families[i].name, family) == 0) {
            request->family = families[i].number;
            request->family_name = families[i].name;
        }
    }
    if (!request->family_name) {
        return refuse(message, "TABLEWARDEN_NFT_FAMILY", family, "ip, ip6, inet, arp, bridge or netdev");
    }
    request->table = table_setting && *table_setting ? table_setting : "tablewarden";
    status = check_nft_table(request->table, message);
    if (status) {
        return status;
    }

    request->address = argv[5];
    const int length = nft_parse_address(argv[5], request->key);
    if (length == 0) {
        return refuse(message, "address", request->address, "not a literal IPv4 or IPv6 address");
    }
    request->key_length = (uint32_t)length;
    request->ipv6 = length == 16;
    /* An IPv4-mapped address (::ffff:a.b.c.d) is reached over IPv4, so its packets can only
     * match the _v4 set: it goes there, as the IPv4 address, for add and del alike. */
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (request->ipv6 && memcmp(request->key, mapped_prefix, sizeof mapped_prefix) == 0) {
        /* The last four bytes become the key and the rest are cleared, so nothing of the longer
           form remains. This must come before the suffix is chosen below. */
        memmove(request->key, request->key + 12, 4);
        memset(request->key + 4, 0, 12);
        request->ipv6 = false;
        request->key_length = 4;
    }

    const size_t table_length = strlen(table);
    memcpy(request->set, table, table_length);
    /* The extra byte copies the suffix's NUL, which ends the name: "web" becomes "web_v4" or
       "web_v6". */
    memcpy(request->set + table_length, request->ipv6 ? "_v6" : "_v4", set_suffix_length + 1);
    return 0;
}
