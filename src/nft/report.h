#pragma once
/* A failure's one line, on standard error and in the system log: the service sends the output
 * of pfctl to the null device, so the system log is where an operator finds the reason. */

#include "line.h"

#ifdef __cplusplus
extern "C" {
#endif

void nft_report_failure(const struct nft_line* message);

#ifdef __cplusplus
}
#endif
