#pragma once

#include "base/error.h"
#include "config/group.h"
#include "config/plan.h"

namespace config {

// Checks every group of the decoded table in its order and makes the plan: every group with its
// defaults, ready for the workers. Stops at the first group that fails, with its message.
base::Result<Plan> validateConfiguration(const GroupTable& conf);

}  // namespace config
