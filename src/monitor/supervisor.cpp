#include "monitor/supervisor.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "base/log.h"
#include "monitor/checker.h"
#include "monitor/pending_workers.h"
#include "monitor/sweep.h"
#include "monitor/thread.h"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto emptyMailboxPause = std::chrono::milliseconds(100);

// A bound on one sleep while every mailbox is empty, not a poll: any put rings the doorbell.
constexpr auto idleSleepBound = std::chrono::hours(1);

struct Channel {
    std::string host;  // as the file gave it
    std::shared_ptr<Mailbox> mailbox;
};

}  // namespace

void checkGroup(config::GroupPlan group, TableUpdate updateTables, WaitGroup& waitGroup,
                const StopChannel& stopChannel) {
    const std::string& name = group.name;
    auto doorbell = std::make_shared<Doorbell>();
    stopChannel.enlist(doorbell.get());

    // One mailbox and one checker per distinct address: a repeated address would otherwise
    // leave a checker putting into a mailbox that no sweep reads. A checker that gets no thread
    // keeps its mailbox in the sweep, where it stays empty until the checker starts: the sweep
    // then takes as long per lap, and meets the other entries in the same order, as it will
    // once every checker runs.
    PendingWorkers checkers(waitGroup);
    std::map<std::string, std::shared_ptr<Mailbox>> byHost;
    for (const auto& host : group.hosts) {
        auto [entry, inserted] = byHost.try_emplace(host.text, nullptr);
        if (!inserted) {
            continue;
        }
        entry->second = std::make_shared<Mailbox>(doorbell);
        checkers.start("checkHost " + host.text + " group " + name,
                       [mailbox = entry->second, name, host, probe = group.probe, interval = group.interval,
                        &waitGroup, &stopChannel] {
                           checkHost(mailbox, name, host, probe, interval, waitGroup, stopChannel);
                       });
    }
    std::vector<Channel> channels;
    for (auto& [host, mailbox] : byHost) {
        channels.push_back({host, mailbox});
    }

    std::minstd_rand random(std::random_device{}());
    std::bernoulli_distribution coin(0.5);
    auto takeStatus = [&](const Channel& channel) {
        std::int64_t status = *channel.mailbox->tryTake();
        base::logLine("Status for ", channel.host, "is", status, "in group", name);
        updateTables(channel.host, status, group.tables);
    };

    // The sweep as a walk over the entries with a 100 ms pause after every empty look, computed
    // rather than walked: the supervisor wakes for the looks that find a status, for a put (which
    // may change which look that is) and for the stop signal, and the statuses are taken at the
    // times and in the order that walking would take them.
    monitor::SweepPosition position{0, Clock::now()};
    monitor::FillTimes filled(channels.size());
    for (;;) {
        // Read before the stop signal is tested: a stop given after the test rings the bell
        // after this reading, so the sleep below cannot miss it.
        const std::uint32_t rings = doorbell->rings();
        if (stopChannel.given()) {
            break;
        }
        checkers.retry();
        const auto now = Clock::now();
        for (size_t i = 0; i < channels.size(); ++i) {
            filled[i] = channels[i].mailbox->filledSince();
        }
        position = monitor::advanceSweep(position, now, filled, emptyMailboxPause);
        if (position.at <= now) {
            takeStatus(channels[position.entry]);
            position = {(position.entry + 1) % channels.size(), Clock::now()};
            continue;
        }
        auto wake = monitor::nextFindingLook(position, filled, emptyMailboxPause).value_or(now + idleSleepBound);
        if (auto retryDue = checkers.due()) {
            wake = std::min(wake, *retryDue);
        }
        doorbell->sleepUntil(rings, wake);
    }

    // The stop signal ends the pause in progress; the rest of the sweep yields each entry's
    // waiting status or a stop line. At the first entry a new sweep would begin, so none is left.
    for (size_t entry = position.entry; entry != 0 && entry < channels.size(); ++entry) {
        bool statusReady = channels[entry].mailbox->full();
        if (statusReady) {
            // Both ready: either case, with equal chance.
            statusReady = coin(random);
        }
        if (statusReady) {
            takeStatus(channels[entry]);
        } else {
            base::logLine("checkGroup", name, "stopChannel", false);
        }
    }
    stopChannel.delist(doorbell.get());
    base::logLine("checkGroup", name, "stopChannel");
    waitGroup.done();
}

}  // namespace monitor
