#pragma once

#include "config/group.h"
#include "error.h"

namespace config {

// Checks every group in the table's order, fills in the defaults of those that pass and
// stops at the first group that fails.
MaybeError validateConfiguration(GroupTable& conf);

}  // namespace config
