#pragma once

#include <string>
#include <vector>

namespace channel {

// The program every command runs, searched for in PATH and handed over as argument zero.
inline const std::string programName = "pfctl";

// One pfctl command: the path at which the program was found (the bare name when it was not)
// and the arguments after argument zero.
struct Command {
    std::string path;
    std::vector<std::string> args;
};

// "pfctl -t TABLE -T OP HOST", not yet found in PATH. The arguments are handed over as they
// stand: no shell sees them.
inline Command tableCommand(const std::string& table, const std::string& op, const std::string& host) {
    return {programName, {"-t", table, "-T", op, host}};
}

// The command as the failure line shows it: the path, then each argument after one blank, byte
// for byte, except that a NUL shows as "\x00" so that no log line ever holds one.
std::string renderCommand(const Command& command);

// True when the path or an argument holds a NUL. The kernel would take such an argument only up
// to the NUL, so a different command than the one configured would run.
bool holdsNul(const Command& command);

}  // namespace channel
