#pragma once

#include <cstdint>
#include <functional>

#include "config/plan.h"
#include "loop/task.h"
#include "monitor/sync.h"

namespace monitor {

/// What a taken status leads to: main hands in the table updater of the group, so scheduling
/// knows no pfctl. `host` is the address's index among the group's hosts in the plan (its first
/// place, when the file repeats it). The supervisor awaits it; it must not block the loop.
using TableUpdate = std::function<loop::Task<void>(std::uint32_t host, std::int64_t status)>;

/// Starts one checker per distinct address and applies every status it takes to the tables,
/// until the stop signal is given. Counted by `counted` until its closing line is written, and
/// counts each checker it starts the same way.
loop::Worker checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                        WaitGroup::Token counted, StopChannel& stopChannel);

}  // namespace monitor
