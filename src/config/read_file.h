#pragma once

#include <string>

#include "base/error.h"

namespace config {

// Reads the whole file. The failure's message is "open PATH: REASON" or "read PATH: REASON",
// with the path exactly as given; more than 64 MiB is "read PATH: file too large".
base::Result<std::string> readConfigFile(const std::string& path);

}  // namespace config
