#pragma once

namespace pftables {

// The starter's main: serves the service on descriptor 3 until the service has gone. Returns 2 at
// once when the process was not started as the service starts it (see starterName).
int runStarter(int argc, char** argv);

}  // namespace pftables
