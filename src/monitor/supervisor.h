#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/plan.h"
#include "monitor/sync.h"

namespace monitor {

// What a taken status leads to: main hands in the table updater, so scheduling knows no pfctl.
using TableUpdate =
    std::function<void(const std::string& host, std::int64_t status, const std::vector<std::string>& tables)>;

// Starts one checker per distinct address and applies every status it takes to the tables.
void checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                const StopChannel& stopChannel);

}  // namespace monitor
