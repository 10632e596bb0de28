#pragma once

#include <string_view>

#include "base/error.h"
#include "config/group.h"

namespace config {

// Decodes the first YAML document of the content into the group table. Fails with
// "yaml: ..." for a stopping fault, or "yaml: unmarshal errors:" and one line per value fault.
base::Result<GroupTable> decodeConfiguration(std::string_view content);

}  // namespace config
