#include "pftables/update.h"

#include <cstdlib>

#include "base/log.h"
#include "pftables/command.h"
#include "pftables/program_search.h"
#include "pftables/run_command.h"

namespace pftables {

namespace {

const std::string programName = "pfctl";

}  // namespace

loop::Task<void> updateTables(const std::string& host, std::int64_t status, const std::vector<std::string>& tables) {
    const std::string op = status == 0 ? "add" : "del";
    for (const auto& table : tables) {
        // Handed over as they stand: no shell sees them.
        Command command{programName, {"-t", table, "-T", op, host}};

        // Searched anew for every command, so that a pfctl installed or replaced while we run
        // is used from the next command on.
        ProgramSearch search = findProgram(programName, std::getenv("PATH"));
        if (search.verdict != ProgramSearch::Verdict::found) {
            // A pfctl reached through a relative PATH entry would depend on our working directory.
            base::logLine("Unable to run command #", renderCommand(command));
            continue;
        }
        command.path = search.path;
        // An argument with a NUL would reach pfctl cut short, as a different command.
        if (holdsNul(command)) {
            base::logLine("Unable to run command #", renderCommand(command));
            continue;
        }
        // Only the command is logged, not why it failed.
        const bool succeeded = co_await runCommand(command.path, programName, command.args);
        if (!succeeded) {
            base::logLine("Unable to run command #", renderCommand(command));
        }
    }
}

}  // namespace pftables
