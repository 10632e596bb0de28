#pragma once

#include <string_view>

#include "config/group.h"
#include "error.h"

namespace config {

// Decodes the first YAML document of the content into the group table. Fails with
// "yaml: ..." for a stopping fault, or "yaml: unmarshal errors:" and one line per value fault.
MaybeError decodeConfiguration(std::string_view content, GroupTable& conf);

}  // namespace config
