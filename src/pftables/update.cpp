#include "pftables/update.h"

#include "base/log.h"
#include "channel/command.h"

namespace pftables {

loop::Task<void> updateTables(RunnerClient& runner, std::uint32_t group, std::uint32_t host, std::int64_t status,
                              const std::vector<std::string>& tables, const std::string& hostText) {
    const channel::Operation operation = status == 0 ? channel::Operation::add : channel::Operation::del;
    for (std::uint32_t table = 0; table < tables.size(); ++table) {
        const channel::CommandAnswer reply = co_await runner.run(group, table, host, operation);
        if (reply.outcome == channel::CommandOutcome::succeeded) {
            continue;
        }
        // Only the command is logged, not why it failed; its path is the one the runner found,
        // or the bare name when it found none it would run.
        channel::Command command = channel::tableCommand(tables[table], channel::operationName(operation), hostText);
        if (reply.outcome == channel::CommandOutcome::failed) {
            command.path = reply.path;
        }
        base::logLine("Unable to run command #", channel::renderCommand(command));
    }
}

}  // namespace pftables
