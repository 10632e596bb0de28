#pragma once

#include "base/error.h"

namespace pftables {

// The pfctl starter's program, built with the service and carried inside it, as a descriptor
// (close-on-exec) of a sealed memory file to start it from: no path to install or to find, and a
// program far smaller than the service's. Made at the first call; a failed attempt is tried again
// at the next.
base::Result<int> starterImage();

}  // namespace pftables
