/*
 * Builds netlink requests in a caller's buffer and walks received bytes as messages and
 * attributes. After initialisation, each message is begun, filled with attributes and nests, and
 * ended, which writes its length. The first piece that does not fit clears `fits`; later calls
 * then add nothing, so a caller can build a whole batch and check once. When reading, each step
 * checks the length of the item at the front of `rest` and hands out a view into the same bytes.
 * The received buffer must therefore stay in place and unchanged while its messages or attributes
 * are in use.
 */
#include "netlink.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <string.h>

/* Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8. */
static size_t align4(size_t n) { return (n + 3) & ~(size_t)3; }

/* The high byte goes first in memory whatever the host's order, so 0x1234 is stored as 12 34. */
static uint16_t big_endian16(uint16_t value) {
    const unsigned char bytes[2] = {(unsigned char)(value >> 8), (unsigned char)value};
    uint16_t out;
    memcpy(&out, bytes, sizeof out);
    return out;
}

static struct nft_bytes after(struct nft_bytes bytes, size_t offset) {
    /* The last item may come without its padding: with 10 bytes left and a length of 10, the
       aligned offset is 12. Cutting it to 10 leaves an empty rest instead of a size that wraps
       round. */
    if (offset > bytes.size) {
        offset = bytes.size;
    }
    return (struct nft_bytes){bytes.data + offset, bytes.size - offset};
}

void nft_writer_init(struct nft_writer* w, unsigned char* buf, size_t capacity) {
    *w = (struct nft_writer){.buf = buf, .capacity = capacity, .fits = true};
}

/* Zeroed, padded to 4 bytes; null if it does not fit. */
static unsigned char* reserve(struct nft_writer* w, size_t size) {
    const size_t padded = align4(size);
    /* `size` never passes `capacity`, so the subtraction cannot wrap. */
    if (!w->fits || padded > w->capacity - w->size) {
        w->fits = false;
        return NULL;
    }
    unsigned char* at = w->buf + w->size;
    /* The padding is cleared too, so no old bytes of the buffer go out with the message. */
    memset(at, 0, padded);
    w->size += padded;
    return at;
}

void nft_writer_begin(struct nft_writer* w, uint16_t type, uint16_t flags, uint32_t seq, uint8_t family,
                      uint16_t resource_id) {
    /* A message still open gets its length now; once `message` points to the new one, its header
       could no longer be found. */
    if (w->open) {
        nft_writer_end(w);
    }
    /* Taken before reserve() moves `size`, since nft_writer_end needs the offset of the header. */
    const size_t at = w->size;
    unsigned char* p = reserve(w, NLMSG_HDRLEN + sizeof(struct nfgenmsg));
    if (!p) {
        return;
    }
    /* Headers are copied in and out rather than cast in place: the buffers are bytes. */
    struct nlmsghdr header = {0};
    header.nlmsg_type = type;
    header.nlmsg_flags = (uint16_t)(flags | NLM_F_REQUEST);
    header.nlmsg_seq = seq;
    memcpy(p, &header, sizeof header);
    struct nfgenmsg nfnl = {0};
    nfnl.nfgen_family = family;
    nfnl.version = NFNETLINK_V0;
    nfnl.res_id = big_endian16(resource_id);
    memcpy(p + NLMSG_HDRLEN, &nfnl, sizeof nfnl);
    w->message = at;
    w->open = true;
}

void nft_writer_end(struct nft_writer* w) {
    if (!w->open) {
        return;
    }
    w->open = false;
    if (!w->fits) {
        return;
    }
    /* Counts from the header to the end of the last attribute, padding included. */
    const uint32_t length = (uint32_t)(w->size - w->message); /* nlmsg_len, first in the header */
    memcpy(w->buf + w->message, &length, sizeof length);
}

void nft_writer_put(struct nft_writer* w, uint16_t type, const void* data, size_t size) {
    /* The 16-bit length also counts the 4-byte header, so at most 65531 bytes of data can be
       described. */
    if (size > UINT16_MAX - NLA_HDRLEN) {
        w->fits = false;
        return;
    }
    unsigned char* p = reserve(w, NLA_HDRLEN + size);
    if (!p) {
        return;
    }
    /* The length leaves out the padding: 5 bytes of data give 9 here, while reserve() has taken
       12. */
    const struct nlattr header = {(uint16_t)(NLA_HDRLEN + size), type};
    memcpy(p, &header, sizeof header);
    /* An empty value may come with a null pointer, which memcpy must not be given even for zero
       bytes. */
    if (size) {
        memcpy(p + NLA_HDRLEN, data, size);
    }
}

void nft_writer_put_string(struct nft_writer* w, uint16_t type, const char* text) {
    nft_writer_put(w, type, text, strlen(text) + 1);
}

/* The length stays 0 until nft_writer_close_nest fills it in. If the header did not fit, the
   returned offset does no harm, as closing then returns early. */
size_t nft_writer_open_nest(struct nft_writer* w, uint16_t type) {
    const size_t at = w->size;
    unsigned char* p = reserve(w, NLA_HDRLEN);
    if (p) {
        const struct nlattr header = {0, (uint16_t)(type | NLA_F_NESTED)};
        memcpy(p, &header, sizeof header);
    }
    return at;
}

void nft_writer_close_nest(struct nft_writer* w, size_t nest) {
    if (!w->fits) {
        return;
    }
    if (w->size - nest > UINT16_MAX) {
        w->fits = false;
        return;
    }
    const uint16_t length = (uint16_t)(w->size - nest); /* nla_len, first in the header */
    memcpy(w->buf + nest, &length, sizeof length);
}

struct nft_bytes nft_writer_bytes(const struct nft_writer* w) {
    return (struct nft_bytes){w->buf, w->size};
}

bool nft_messages_next(struct nft_messages* messages, struct nft_message* message) {
    const struct nft_bytes rest = messages->rest;
    if (rest.size < NLMSG_HDRLEN) {
        return false;
    }
    struct nlmsghdr header;
    memcpy(&header, rest.data, sizeof header);
    /* A length shorter than the header could keep the walk on the same spot for ever; one longer
       than the rest would read past the datagram. */
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > rest.size) {
        return false;
    }
    message->type = header.nlmsg_type;
    message->flags = header.nlmsg_flags;
    message->seq = header.nlmsg_seq;
    message->payload = (struct nft_bytes){rest.data + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN};
    messages->rest = after(rest, align4(header.nlmsg_len));
    return true;
}

bool nft_error_of(const struct nft_message* message, int* error) {
    if (message->type != NLMSG_ERROR || message->payload.size < sizeof(struct nlmsgerr)) {
        return false;
    }
    struct nlmsgerr e;
    /* The errno value arrives negated, so its sign is turned below: -22 is handed out as 22. */
    memcpy(&e, message->payload.data, sizeof e);
    *error = -e.error;
    return true;
}

struct nft_attributes nft_attributes_in(struct nft_bytes area) {
    return (struct nft_attributes){area, false};
}

struct nft_attributes nft_attributes_of(const struct nft_message* message) {
    if (message->payload.size < sizeof(struct nfgenmsg)) {
        /* Marked malformed from the start, so a caller that looks at the flag after its loop does
           not take a short message for one without attributes. */
        return (struct nft_attributes){{NULL, 0}, true};
    }
    return nft_attributes_in(after(message->payload, align4(sizeof(struct nfgenmsg))));
}

bool nft_attributes_next(struct nft_attributes* attributes, struct nft_attribute* attribute) {
    const struct nft_bytes rest = attributes->rest;
    /* Only an exact end is a proper one; one to three bytes left over are malformed. */
    if (rest.size == 0) {
        return false;
    }
    if (rest.size < NLA_HDRLEN) {
        attributes->malformed = true;
        return false;
    }
    struct nlattr header;
    memcpy(&header, rest.data, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > rest.size) {
        attributes->malformed = true;
        return false;
    }
    attribute->type = (uint16_t)(header.nla_type & NLA_TYPE_MASK);
    attribute->value = (struct nft_bytes){rest.data + NLA_HDRLEN, (size_t)header.nla_len - NLA_HDRLEN};
    attributes->rest = after(rest, align4(header.nla_len));
    return true;
}

bool nft_big_endian32(const struct nft_attribute* attribute, uint32_t* value) {
    if (attribute->value.size != 4) {
        return false;
    }
    /* Each byte is widened to unsigned before the shift, as a first byte of 0x80 or more would not
       fit a signed int. */
    const unsigned char* b = attribute->value.data;
    *value = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
    return true;
}
