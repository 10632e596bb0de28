#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pftables {

// Runs "pfctl -t TABLE -T add|del HOST" once per table, in order, and logs each failure.
void updateTables(const std::string& host, std::int64_t status, const std::vector<std::string>& tables);

}  // namespace pftables
