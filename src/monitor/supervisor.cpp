#include "monitor/supervisor.h"

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/log.h"
#include "monitor/cadence.h"
#include "monitor/checker.h"
#include "monitor/quiet_sweep.h"

namespace monitor {

namespace {

struct Entry {
    std::uint32_t host;  // its index among the group's hosts
    std::shared_ptr<Mailbox> mailbox;
};

}  // namespace

loop::Task<void> checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                            StopChannel& stopChannel) {
    const std::string& name = group.name;

    // One mailbox and one checker per distinct address: a repeated address would otherwise
    // leave a checker putting into a mailbox that no sweep reads.
    std::map<std::string, Entry> byHost;
    for (std::uint32_t index = 0; index < group.hosts.size(); ++index) {
        const base::IpAddress& host = group.hosts[index];
        auto [entry, inserted] = byHost.try_emplace(host.text, Entry{index, nullptr});
        if (!inserted) {
            continue;
        }
        entry->second.mailbox = std::make_shared<Mailbox>();
        waitGroup.spawn(checkHost({name, host, group.probe, group.interval}, entry->second.mailbox, stopChannel));
    }
    std::vector<Entry> mailboxes;
    QuietSweep quiet(stopChannel);
    mailboxes.reserve(byHost.size());
    for (auto& [text, entry] : byHost) {
        mailboxes.push_back(entry);
        quiet.follow(*entry.mailbox);
    }

    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution coin(0.5);
    // Step k of the sweeps looks at entry k % size. The stop signal is tested before each sweep,
    // at the steps that begin one; a pause may pass several sweeps, whose tests were passed when
    // the stop signal had not been given.
    const std::size_t size = mailboxes.size();
    std::size_t step = 0;
    while (size != 0 && !(step % size == 0 && stopChannel.given())) {
        const Entry& entry = mailboxes[step % size];
        const bool statusReady = entry.mailbox->full();
        const bool stopReady = stopChannel.given();
        // Not a switch: g++ 12 may lose the resumption of a co_await in one.
        const SweepStep sweep = sweepStep(statusReady, stopReady, statusReady && stopReady && coin(random));
        if (sweep == SweepStep::takeStatus) {
            std::int64_t status = *entry.mailbox->tryTake();
            base::logLine("Status for ", group.hosts[entry.host].text, "is", status, "in group", name);
            co_await updateTables(entry.host, status);
            ++step;
        } else if (sweep == SweepStep::logStop) {
            base::logLine("checkGroup", name, "stopChannel", false);
            ++step;
        } else {
            // The pauses at empty mailboxes are worked out rather than slept one by one. The stop
            // signal ends the pause in progress at once; the rest of that sweep then yields each
            // entry's waiting status or a stop line.
            step = co_await quiet.pauseAt(step);
        }
    }
    base::logLine("checkGroup", name, "stopChannel");
}

}  // namespace monitor
