#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "pftables/run_program.h"

namespace pftables {

// Makes the pfctl starter and the thread that replaces it should it end. Call once, from main,
// while the process has no other thread: the starter (a program the service carries, see
// starter_image.h) takes the service's environment and working directory as they are now (the
// service changes neither later). Without a starter, commands start from the service itself.
void startStarter();

// Runs a command as runProgram does, through the starter when there is one. A starter that ends
// during the command fails the command; one that has gone before it was sent leaves the command
// to the service's own start path.
base::MaybeError runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = commandTimeLimit);

// The running starter's pid, 0 when there is none (for tests).
pid_t starterPid();

// A caller's first request on a given starter socket, with a new connection attached for the
// answer, for tests that play the starter: `gone` is set when the socket had closed before the
// request could be sent.
base::MaybeError runOnStarterSocket(int control, const std::string& path, const std::string& name,
                              const std::vector<std::string>& args, std::chrono::milliseconds limit, bool& gone);

}  // namespace pftables
