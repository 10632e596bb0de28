#pragma once
/* The netlink side of one call: a question about the set, then one transaction (a batch) that
 * changes one element of it, each answer read in full before anything is reported. */

#include <stdint.h>

#include "request.h"

#ifdef __cplusplus
extern "C" {
#endif

enum nft_batch {
    NFT_BATCH_ADD,             /* add, and leave an element that is already there alone */
    NFT_BATCH_REFRESH,         /* add, delete and add again: a set with timeouts, whose element
                                  then starts a new timeout whether it was there or not */
    NFT_BATCH_DESTROY,         /* delete, and take an absent element as deleted (Linux 6.3 and later) */
    NFT_BATCH_ADD_THEN_DELETE, /* the same for older kernels: the add makes the delete find the element */
};

enum nft_stage {
    NFT_STAGE_DONE,      /* answered without error */
    NFT_STAGE_OPEN,      /* the netlink socket could not be made */
    NFT_STAGE_SEND,      /* the request could not be handed to the kernel */
    NFT_STAGE_NO_ANSWER, /* no answer within the time limit, or an answer lost */
    NFT_STAGE_KERNEL,    /* the kernel refused (error holds its errno value) */
};

struct nft_answer {
    enum nft_stage stage;
    int error;
};

/* What the kernel says of the set: enough to refuse one that a single element cannot serve,
 * and to see one whose elements time out. */
struct nft_set_shape {
    uint32_t flags; /* NFT_SET_* */
    uint32_t key_length;
    uint32_t key_type; /* nft's data type id; 0 when the set does not say */
};

struct nft_channel {
    int fd;
    uint32_t seq;
};

struct nft_answer nft_channel_open(struct nft_channel* channel);
void nft_channel_close(struct nft_channel* channel);
struct nft_answer nft_query_set(struct nft_channel* channel, const struct nft_request* request,
                                struct nft_set_shape* shape);
struct nft_answer nft_change(struct nft_channel* channel, const struct nft_request* request, enum nft_batch batch);

#ifdef __cplusplus
}
#endif
