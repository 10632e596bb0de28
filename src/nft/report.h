#pragma once
// A failure's one line, on standard error and in the system log: the service sends the output
// of pfctl to the null device, so the system log is where an operator finds the reason.

#include "line.h"

namespace nft {

void reportFailure(const Line& message);

}  // namespace nft
