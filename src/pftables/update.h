#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loop/task.h"

namespace pftables {

// Runs "pfctl -t TABLE -T add|del HOST" once per table, in order, each awaited on the loop, and
// logs each failure. The arguments are the caller's and must outlive the await.
loop::Task<void> updateTables(const std::string& host, std::int64_t status, const std::vector<std::string>& tables);

}  // namespace pftables
