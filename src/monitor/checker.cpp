#include "monitor/checker.h"

#include <optional>

#include "base/log.h"
#include "monitor/cadence.h"
#include "probes/registry.h"

namespace monitor {

loop::Task<void> checkHost(HostCheck check, std::shared_ptr<Mailbox> status, StopChannel& stopChannel) {
    const std::string& host = check.host.text;
    std::optional<loop::Clock::time_point> lastCheck;
    while (!stopChannel.given()) {
        const auto now = loop::now();
        if (!lastCheck || probeDue(now - *lastCheck, check.interval)) {
            lastCheck = now;
            const base::MaybeError err = co_await probes::runProbe(check.host, check.probe);
            if (err) {
                co_await status->put(1, stopChannel);
                base::logLine("checkHost", host, "group", check.group, "error", *err);
            } else {
                co_await status->put(0, stopChannel);
            }
        }
        co_await loop::sleepUntil(nextDuePoll(loop::now() + pollPause, *lastCheck, check.interval),
                                  &stopChannel.shot());
    }
    base::logLine("checkHost", host, "group", check.group, "stopChannel");
}

}  // namespace monitor
