#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/plan.h"
#include "loop/task.h"
#include "monitor/sync.h"

namespace monitor {

/// What a taken status leads to: main hands in the table updater, so scheduling knows no pfctl.
/// The supervisor awaits it; it must not block the loop.
using TableUpdate = std::function<loop::Task<void>(const std::string& host, std::int64_t status,
                                                   const std::vector<std::string>& tables)>;

/// Starts one checker per distinct address and applies every status it takes to the tables,
/// until the stop signal is given. Counted by `counted` until its closing line is written, and
/// counts each checker it starts the same way.
loop::Worker checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                        WaitGroup::Token counted, StopChannel& stopChannel);

}  // namespace monitor
