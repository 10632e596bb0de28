#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loop/task.h"
#include "pftables/runner_client.h"

namespace pftables {

// Has the command runner run "pfctl -t TABLE -T add|del HOST" once per table of the configured
// group `group`, for its address of index `host`, each awaited on the loop, and logs each
// failure. `tables` and `hostText` are the plan's texts of that group and address, for the
// failure lines; they are the caller's and must outlive the await.
loop::Task<void> updateTables(RunnerClient& runner, std::uint32_t group, std::uint32_t host, std::int64_t status,
                              const std::vector<std::string>& tables, const std::string& hostText);

}  // namespace pftables
