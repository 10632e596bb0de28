#pragma once
// The kernel's answer as a message an operator can act on.

#include <optional>

#include "line.h"
#include "request.h"
#include "transaction.h"

namespace nft {

Line failureLine(const Request& request, const Answer& answer);

// A set that one element cannot serve, said before anything is changed: an interval set would
// take a lone address as the start of a range up to the highest address.
std::optional<Line> describeUnfitSet(const Request& request, const SetShape& shape);

}  // namespace nft
