#include "pftables/update.h"

#include "base/log.h"
#include "channel/command.h"

namespace pftables {

loop::Task<void> updateTables(CommandRunner& runner, std::uint32_t group, const std::string& host, std::int64_t status,
                              const std::vector<std::string>& tables) {
    const channel::Operation operation = status == 0 ? channel::Operation::add : channel::Operation::del;
    const std::uint32_t hostIndex = runner.hostIndex(group, host);
    for (std::uint32_t table = 0; table < tables.size(); ++table) {
        const channel::CommandAnswer reply = co_await runner.run(group, table, hostIndex, operation);
        if (reply.outcome == channel::CommandOutcome::succeeded) {
            continue;
        }
        // Only the command is logged, not why it failed; its path is the one the runner found,
        // or the bare name when it found none it would run.
        channel::Command command = channel::tableCommand(tables[table], channel::operationName(operation), host);
        if (reply.outcome == channel::CommandOutcome::failed) {
            command.path = reply.path;
        }
        base::logLine("Unable to run command #", channel::renderCommand(command));
    }
}

}  // namespace pftables
