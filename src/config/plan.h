#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ip_literal.h"
#include "base/log.h"
#include "config/group.h"
#include "probes/registry.h"

namespace config {

// One group as the workers run it, made by validation: every text of the file that they use
// parsed once, the defaults filled in.
struct GroupPlan {
    std::string name;                    // the group key
    std::string label;                   // the record's free label (`group`), for the log
    std::vector<std::string> tables;     // in the file's order
    std::vector<base::IpAddress> hosts;  // in the file's order, repeats included
    probes::Settings probe;
    std::chrono::seconds interval{0};  // zero or less: a probe at every poll
    // The timeout and interval as the file gave them or their defaults, unbounded: the log
    // shows these, the workers the bounded durations.
    std::int64_t timeoutSetting = 0;
    std::int64_t intervalSetting = 0;
};

// The groups in the group table's order.
using Plan = std::vector<GroupPlan>;

// The group's record after its defaults, as the "Checking group" line shows it.
Group completedRecord(const GroupPlan& group);
inline base::Rendered render(const GroupPlan& group) { return render(completedRecord(group)); }

}  // namespace config
