#pragma once
/* The little of netlink the backend speaks: requests written into a buffer of the caller's (a
 * netlink header, the nfnetlink header, attributes and nests of them, several messages back to
 * back for a batch), and the kernel's answers read message by message, attribute by attribute.
 * Written here rather than taken from a library so that the backend links statically with
 * nothing but the C library. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct nft_bytes {
    const unsigned char* data;
    size_t size;
};

struct nft_writer {
    unsigned char* buf;
    size_t capacity;
    size_t size;
    size_t message; /* where the open message starts */
    bool open;
    bool fits; /* false once anything did not fit: the buffer then holds nothing to send */
};

void nft_writer_init(struct nft_writer* w, unsigned char* buf, size_t capacity);
/* A message with its nfnetlink header (family, version 0, resource id), open for attributes
 * until nft_writer_end. NLM_F_REQUEST is always set. */
void nft_writer_begin(struct nft_writer* w, uint16_t type, uint16_t flags, uint32_t seq, uint8_t family,
                      uint16_t resource_id);
void nft_writer_end(struct nft_writer* w);
void nft_writer_put(struct nft_writer* w, uint16_t type, const void* data, size_t size);
/* With its terminating NUL, as the kernel's string attributes are sent. */
void nft_writer_put_string(struct nft_writer* w, uint16_t type, const char* text);
/* A nest holds the attributes put between the two calls; open returns what close needs. */
size_t nft_writer_open_nest(struct nft_writer* w, uint16_t type);
void nft_writer_close_nest(struct nft_writer* w, size_t nest);
struct nft_bytes nft_writer_bytes(const struct nft_writer* w);

struct nft_message {
    uint16_t type;
    uint16_t flags;
    uint32_t seq;
    struct nft_bytes payload; /* what follows the netlink header */
};

/* The messages of one datagram in order. A length that cannot be right ends the walk. */
struct nft_messages {
    struct nft_bytes rest;
};

bool nft_messages_next(struct nft_messages* messages, struct nft_message* message);

/* An error message's errno value (0 for an acknowledgement) in *error; false for any other
 * message, or for an error message too short to hold one. */
bool nft_error_of(const struct nft_message* message, int* error);

struct nft_attribute {
    uint16_t type; /* without the nested and byte-order flags */
    struct nft_bytes value;
};

/* The attributes of an nfnetlink message (after its nfnetlink header), or of a nest. */
struct nft_attributes {
    struct nft_bytes rest;
    bool malformed; /* the walk ended on bytes that are not an attribute */
};

struct nft_attributes nft_attributes_in(struct nft_bytes area);
struct nft_attributes nft_attributes_of(const struct nft_message* message);
bool nft_attributes_next(struct nft_attributes* attributes, struct nft_attribute* attribute);

/* A 32-bit value in network order, as nf_tables sends its numbers; false if the size is wrong. */
bool nft_big_endian32(const struct nft_attribute* attribute, uint32_t* value);

#ifdef __cplusplus
}
#endif
