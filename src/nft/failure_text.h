#pragma once
/* The kernel's answer as a message an operator can act on. */

#include <stdbool.h>

#include "line.h"
#include "request.h"
#include "transaction.h"

#ifdef __cplusplus
extern "C" {
#endif

void nft_failure_line(const struct nft_request* request, const struct nft_answer* answer, struct nft_line* line);

/* A set that one element cannot serve, said before anything is changed (true, with the message
 * in *line): an interval set would take a lone address as the start of a range up to the
 * highest address. */
bool nft_describe_unfit_set(const struct nft_request* request, const struct nft_set_shape* shape,
                            struct nft_line* line);

/* The GNU C library's text for an errno value (strerrordesc_np), null for a value it has none for. */
const char* nft_errno_text(int error);

#ifdef __cplusplus
}
#endif
