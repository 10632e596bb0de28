#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loop/task.h"
#include "pftables/runner_client.h"

namespace pftables {

// Has the command runner run "pfctl -t TABLE -T add|del HOST" once per table of the configured
// group `group` (`tables` are its tables, in order), each awaited on the loop, and logs each
// failure. The arguments are the caller's and must outlive the await.
loop::Task<void> updateTables(CommandRunner& runner, std::uint32_t group, const std::string& host, std::int64_t status,
                              const std::vector<std::string>& tables);

}  // namespace pftables
