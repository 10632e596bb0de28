#include "monitor/supervisor.h"

#include <chrono>
#include <map>
#include <memory>
#include <random>

#include "log.h"
#include "monitor/checker.h"
#include "monitor/thread.h"
#include "pftables/update.h"

namespace {

constexpr auto emptyMailboxPause = std::chrono::milliseconds(100);

}  // namespace

void checkGroup(std::string name, config::Group group, WaitGroup& waitGroup, const StopChannel& stopChannel) {
    // One mailbox and one checker per distinct address: a repeated address would otherwise
    // leave a checker putting into a mailbox that no sweep reads.
    std::map<std::string, std::shared_ptr<Mailbox>> channels;
    for (const auto& host : group.Hosts) {
        auto [entry, inserted] = channels.try_emplace(host, nullptr);
        if (!inserted) {
            continue;
        }
        entry->second = std::make_shared<Mailbox>();
        waitGroup.add();
        startWorker([mailbox = entry->second, name, host, check = group.Check, &waitGroup, &stopChannel] {
            checkHost(mailbox, name, host, check, waitGroup, stopChannel);
        });
    }

    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution coin(0.5);
    while (!stopChannel.given()) {
        for (auto& [host, mailbox] : channels) {
            bool statusReady = mailbox->full();
            bool stopReady = stopChannel.given();
            if (statusReady && stopReady) {
                // Both ready: either case, with equal chance.
                statusReady = coin(random);
                stopReady = !statusReady;
            }
            if (statusReady) {
                std::int64_t status = *mailbox->tryTake();
                logLine("Status for ", host, "is", status, "in group", name);
                updateTables(host, status, group.Tables);
            } else if (stopReady) {
                logLine("checkGroup", name, "stopChannel", false);
            } else {
                stopChannel.sleepFor(emptyMailboxPause);
            }
        }
    }
    logLine("checkGroup", name, "stopChannel");
    waitGroup.done();
}
