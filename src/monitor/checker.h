#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/ip_literal.h"
#include "loop/task.h"
#include "monitor/sync.h"
#include "probes/registry.h"

namespace monitor {

// Probes one address at the group's interval until the stop signal is given. The checker owns
// copies of its settings in its frame and shares its mailbox with the supervisor, which it may
// outlive. Counted by the caller; uncounts itself as its last act.
loop::Worker checkHost(std::shared_ptr<Mailbox> status, std::string group, base::IpAddress host, probes::Settings probe,
                       std::chrono::seconds interval, WaitGroup& waitGroup, StopChannel& stopChannel);

}  // namespace monitor
