#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/ip_literal.h"
#include "config/group.h"
#include "probes/registry.h"

namespace config {

// One group as the workers run it: every text of the file that they use parsed once.
struct GroupPlan {
    std::string name;                    // the group key
    Group record;                        // as validated, defaults filled in: for the log
    std::vector<std::string> tables;     // in the file's order
    std::vector<base::IpAddress> hosts;  // in the file's order, repeats included
    probes::Settings probe;
    std::chrono::seconds interval{0};  // zero or less: a probe at every poll
};

// The groups in the group table's order.
using Plan = std::vector<GroupPlan>;

}  // namespace config
