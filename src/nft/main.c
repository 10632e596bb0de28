/* tablewarden-nft: pfctl -t TABLE -T add|del ADDRESS on nftables, as one netlink transaction.
 * Started once per table after every probe, so starting it is its whole cost: C linked
 * statically with musl (no start-up work before main, a few pages of image), no stdio, no
 * locale, no reading of the rule set. */

#include <errno.h>
#include <linux/netfilter/nf_tables.h>
#include <stdlib.h>

#include "failure_text.h"
#include "report.h"
#include "request.h"
#include "transaction.h"

/* The change, with the socket closed again before anything is reported. */
static struct nft_answer apply_on(struct nft_channel* channel, const struct nft_request* request, bool* unfit,
                                  struct nft_line* message) {
    struct nft_answer a = nft_channel_open(channel);
    if (a.stage != NFT_STAGE_DONE) {
        return a;
    }
    struct nft_set_shape shape;
    a = nft_query_set(channel, request, &shape);
    if (a.stage != NFT_STAGE_DONE) {
        return a;
    }
    if ((*unfit = nft_describe_unfit_set(request, &shape, message))) {
        return a;
    }
    if (request->op == NFT_OP_ADD) {
        /* A set with timeouts: an add must start the element's timeout again, or a healthy
         * address would drop out of the set each time it runs out. */
        return nft_change(channel, request, shape.flags & NFT_SET_TIMEOUT ? NFT_BATCH_REFRESH : NFT_BATCH_ADD);
    }
    a = nft_change(channel, request, NFT_BATCH_DESTROY);
    /* Kernels before 6.3 know no destroy message and call it invalid. */
    if (a.stage == NFT_STAGE_KERNEL && (a.error == EINVAL || a.error == EOPNOTSUPP)) {
        a = nft_change(channel, request, NFT_BATCH_ADD_THEN_DELETE);
    }
    return a;
}

static struct nft_answer apply(const struct nft_request* request, bool* unfit, struct nft_line* message) {
    struct nft_channel channel = {-1, 1};
    const struct nft_answer a = apply_on(&channel, request, unfit, message);
    nft_channel_close(&channel);
    return a;
}

int main(int argc, char* argv[]) {
    struct nft_request request;
    struct nft_line message;
    const int refused = nft_read_request(argc, argv, getenv("TABLEWARDEN_NFT_FAMILY"), getenv("TABLEWARDEN_NFT_TABLE"),
                                         &request, &message);
    if (refused) {
        nft_report_failure(&message);
        return refused;
    }
    bool unfit = false;
    const struct nft_answer answer = apply(&request, &unfit, &message);
    if (unfit) {
        nft_report_failure(&message);
        return 1;
    }
    if (answer.stage == NFT_STAGE_DONE) {
        return 0;
    }
    nft_failure_line(&request, &answer, &message);
    nft_report_failure(&message);
    return 1;
}
