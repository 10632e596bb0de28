#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/ip_literal.h"
#include "loop/task.h"
#include "monitor/sync.h"
#include "probes/registry.h"

namespace monitor {

/// What one checker probes, and how often: its own copies.
struct HostCheck {
    std::string group;  // the group key, for its log lines
    base::IpAddress host;
    probes::Settings probe;
    std::chrono::seconds interval{0};
};

/// Probes one address at the group's interval until the stop signal is given, putting each
/// status into `status`, which it shares with the supervisor and may outlive. Started by a
/// WaitGroup's spawn, which counts it until its closing line is written.
loop::Task<void> checkHost(HostCheck check, std::shared_ptr<Mailbox> status, StopChannel& stopChannel);

}  // namespace monitor
