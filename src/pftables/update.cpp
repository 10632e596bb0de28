#include "pftables/update.h"

#include <cstdlib>

#include "base/log.h"
#include "pftables/program_search.h"
#include "pftables/run_program.h"

namespace pftables {

namespace {

const std::string programName = "pfctl";

// A command as it is logged: the program path, then each argument after one blank.
base::Rendered renderCommand(const std::string& path, const std::vector<std::string>& args) {
    std::string text = path;
    for (const auto& arg : args) {
        text += ' ';
        text += arg;
    }
    return {text};
}

}  // namespace

void updateTables(const std::string& host, std::int64_t status, const std::vector<std::string>& tables) {
    const std::string op = status == 0 ? "add" : "del";
    for (const auto& table : tables) {
        // Handed over as they stand: no shell sees them.
        std::vector<std::string> args{"-t", table, "-T", op, host};

        // Searched anew for every command, so that a pfctl installed or replaced while we run
        // is used from the next command on.
        ProgramSearch search = findProgram(programName, std::getenv("PATH"));
        if (search.outcome != ProgramSearch::Outcome::found) {
            // A pfctl reached through a relative PATH entry would depend on our working directory.
            base::logLine("Unable to run command #", renderCommand(programName, args));
            continue;
        }
        // Only the command is logged, not why it failed.
        if (runProgram(search.path, programName, args)) {
            base::logLine("Unable to run command #", renderCommand(search.path, args));
        }
    }
}

}  // namespace pftables
