/*
 * Turns a request and the kernel's answer into one line that names the set and, where the cause is
 * recognised, a remedy. One entry point judges a set's shape before a change is tried; the other
 * words an attempt that failed. Both write into the caller's line and share the wording of the
 * set's name and type. Specific causes are tested first, and what they leave gets the plain errno
 * text.
 */
#include "failure_text.h"

#include <errno.h>
#include <linux/netfilter/nf_tables.h>
#include <stdint.h>

/* nft's ids of the two address types, kept by the kernel as the set's key type. A
 * concatenation's id packs the ids of its parts, so `ipv4_addr . ipv4_addr` never equals one. */
enum { type_ipv4_addr = 7, type_ipv6_addr = 8 };

/* Gives the set's full name in the order nft commands take it, such as `inet filter hosts`, so it
   serves both in messages and in the commands they suggest. */
static void add_where(struct nft_line* line, const struct nft_request* r) {
    nft_line_add(line, r->family_name);
    nft_line_add_char(line, ' ');
    nft_line_add(line, r->table);
    nft_line_add_char(line, ' ');
    nft_line_add(line, r->set);
}

static const char* type_of(const struct nft_request* r) { return r->ipv6 ? "ipv6_addr" : "ipv4_addr"; }

bool nft_describe_unfit_set(const struct nft_request* r, const struct nft_set_shape* shape, struct nft_line* line) {
    const char* problem = NULL;
    /* Only the first problem found is named: a map that also has the interval flag is reported as
       a map. */
    if (shape->flags & (NFT_SET_MAP | NFT_SET_OBJECT)) {
        problem = "it is a map";
    } else if (shape->flags & NFT_SET_INTERVAL) {
        problem = "it has the interval flag";
    } else if (shape->flags & NFT_SET_CONSTANT) {
        problem = "it has the constant flag";
    } else if (shape->key_type != (uint32_t)(r->ipv6 ? type_ipv6_addr : type_ipv4_addr) ||
               shape->key_length != r->key_length) {
        /* Checked by type, not length alone: a mark set or a 16-byte concatenation would take
         * the address as other data. */
        problem = r->ipv6 ? "its elements are not IPv6 addresses" : "its elements are not IPv4 addresses";
    }
    if (!problem) {
        return false;
    }
    /* Cleared only now, so a set that fits leaves the caller's line as it was. */
    nft_line_clear(line);
    nft_line_add(line, "nftables set \"");
    add_where(line, r);
    nft_line_add(line, "\" cannot hold ");
    nft_line_add(line, r->address);
    nft_line_add(line, ": ");
    nft_line_add(line, problem);
    nft_line_add(line, "; it must be a plain set, as made by: nft add set ");
    add_where(line, r);
    nft_line_add(line, " '{ type ");
    nft_line_add(line, type_of(r));
    nft_line_add(line, "; }'");
    return true;
}

void nft_failure_line(const struct nft_request* r, const struct nft_answer* answer, struct nft_line* line) {
    const bool add = r->op == NFT_OP_ADD;
    nft_line_clear(line);
    nft_line_add(line, add ? "could not add " : "could not delete ");
    nft_line_add(line, r->address);
    nft_line_add(line, add ? " to" : " from");
    nft_line_add(line, " nftables set \"");
    add_where(line, r);
    nft_line_add(line, "\": ");
    const int e = answer->error;

    /* Only silence without an error number is worded here; with one, the tests below find the
       reason. */
    if (answer->stage == NFT_STAGE_NO_ANSWER && e == 0) {
        nft_line_add(line, "the kernel did not answer within 5 seconds; the change may or may not have been made");
        return;
    }
    /* EPROTONOSUPPORT counts at any stage, EOPNOTSUPP only in the kernel's answer. This must stay
       ahead of the switch, which has no case for either. */
    if (e == EPROTONOSUPPORT || (answer->stage == NFT_STAGE_KERNEL && e == EOPNOTSUPP)) {
        nft_line_add(
            line, "this kernel has no nf_tables (nftables): load the module nf_tables or use a kernel built with it");
        return;
    }
    /* systemd's address family filter makes socket() fail with this errno. */
    if (answer->stage == NFT_STAGE_OPEN && e == EAFNOSUPPORT) {
        nft_line_add(
            line, "netlink sockets are not allowed here; a systemd unit needs AF_NETLINK in RestrictAddressFamilies=");
        return;
    }
    if (answer->stage == NFT_STAGE_KERNEL) {
        switch (e) {
            case ENOENT:
                nft_line_add(line, "the set or its table does not exist: create them first, e.g. nft add table ");
                /* Family and table are added singly, since add_where would put the set's name into
                   the `add table` command too. */
                nft_line_add(line, r->family_name);
                nft_line_add_char(line, ' ');
                nft_line_add(line, r->table);
                nft_line_add(line, " && nft add set ");
                add_where(line, r);
                nft_line_add(line, " '{ type ");
                nft_line_add(line, type_of(r));
                nft_line_add(line, "; }'");
                return;
            case EPERM:
            case EACCES:
                nft_line_add(line, "no permission: run it as root or with the capability CAP_NET_ADMIN");
                return;
            case EINVAL:
                nft_line_add(line,
                             "the kernel refused the element (Invalid argument): the set must be a plain set of type ");
                nft_line_add(line, type_of(r));
                return;
            /* The usual text for ENFILE speaks of open files, which would mislead: from a set it
               means that no more elements fit. */
            case ENFILE: nft_line_add(line, "the set is full: raise its size limit or remove elements"); return;
            default: break;
        }
    }
    /* The GNU C library's own text, never translated, whichever C library this is linked with. */
    const char* text = nft_errno_text(e);
    if (text) {
        nft_line_add(line, text);
        return;
    }
    /* A number without a text is still shown, as in `Unknown error 4000`. */
    nft_line_add(line, "Unknown error ");
    nft_line_add_number(line, (unsigned long)e);
}
