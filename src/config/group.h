#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace config {

// Probe settings of one group. A zero field means "not given"; validation fills in defaults.
struct Check {
    std::string Type;
    std::string Host;
    std::int64_t Port = 0;
    std::string Uri;
    std::string Method;
    std::int64_t Timeout = 0;
    std::int64_t Interval = 0;

    bool operator==(const Check&) const = default;
};

struct Group {
    std::string Name;
    std::vector<std::string> Tables;
    std::vector<std::string> Hosts;
    struct Check Check;

    bool operator==(const Group&) const = default;
};

// The group table: group key -> group.
using GroupTable = std::map<std::string, Group>;

// How the records appear in the log: "{TYPE HOST PORT URI METHOD TIMEOUT INTERVAL}" for a check,
// "{LABEL [TABLES] [HOSTS] CHECK}" for a group.
base::Rendered render(const Check& check);
base::Rendered render(const Group& group);

}  // namespace config
