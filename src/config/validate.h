#pragma once

#include "base/error.h"
#include "config/group.h"
#include "config/plan.h"

namespace config {

// Checks every group in the table's order, fills in the defaults of those that pass and stops
// at the first group that fails. The plan holds every group, ready for the workers.
base::Result<Plan> validateConfiguration(GroupTable& conf);

}  // namespace config
