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

/// Starts one checker per distinct address, through `waitGroup`, and applies every status it
/// takes to the tables, until the stop signal is given. Started by the same WaitGroup's spawn,
/// which counts it until its closing line is written.
loop::Task<void> checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                            StopChannel& stopChannel);

}  // namespace monitor
