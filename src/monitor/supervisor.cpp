#include "monitor/supervisor.h"

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/log.h"
#include "monitor/cadence.h"
#include "monitor/checker.h"

namespace monitor {

namespace {

struct Entry {
    std::string host;  // as the file gave it
    std::shared_ptr<Mailbox> mailbox;
};

}  // namespace

loop::Worker checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                        [[maybe_unused]] WaitGroup::Token counted, StopChannel& stopChannel) {
    const std::string& name = group.name;
    loop::EventLoop& events = loop::EventLoop::instance();

    // One mailbox and one checker per distinct address: a repeated address would otherwise
    // leave a checker putting into a mailbox that no sweep reads.
    std::map<std::string, std::shared_ptr<Mailbox>> byHost;
    for (const auto& host : group.hosts) {
        auto [entry, inserted] = byHost.try_emplace(host.text, nullptr);
        if (!inserted) {
            continue;
        }
        entry->second = std::make_shared<Mailbox>();
        events.spawn(checkHost({name, host, group.probe, group.interval}, entry->second, waitGroup.add(), stopChannel));
    }
    std::vector<Entry> channels;
    channels.reserve(byHost.size());
    for (auto& [host, mailbox] : byHost) {
        channels.push_back({host, mailbox});
    }

    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution coin(0.5);
    while (!stopChannel.given() && !channels.empty()) {
        for (const Entry& channel : channels) {
            const bool statusReady = channel.mailbox->full();
            const bool stopReady = stopChannel.given();
            // Not a switch: g++ 12 may lose the resumption of a co_await in one.
            const SweepStep step = sweepStep(statusReady, stopReady, statusReady && stopReady && coin(random));
            if (step == SweepStep::takeStatus) {
                std::int64_t status = *channel.mailbox->tryTake();
                base::logLine("Status for ", channel.host, "is", status, "in group", name);
                co_await updateTables(channel.host, status, group.tables);
            } else if (step == SweepStep::logStop) {
                base::logLine("checkGroup", name, "stopChannel", false);
            } else {
                // The stop signal ends the pause at once; the rest of the sweep then yields
                // each entry's waiting status or a stop line.
                co_await loop::sleepUntil(loop::now() + emptyMailboxPause, &stopChannel.shot());
            }
        }
    }
    base::logLine("checkGroup", name, "stopChannel");
}

}  // namespace monitor
