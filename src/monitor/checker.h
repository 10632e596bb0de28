#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/ip_literal.h"
#include "monitor/sync.h"
#include "probes/registry.h"

namespace monitor {

// Probes one address at the group's interval until the stop signal is given.
// The checker shares ownership of its mailbox, which may outlive the supervisor.
void checkHost(std::shared_ptr<Mailbox> status, std::string group, base::IpAddress host, probes::Settings probe,
               std::chrono::seconds interval, WaitGroup& waitGroup, const StopChannel& stopChannel);

}  // namespace monitor
