#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/ip_literal.h"
#include "monitor/sync.h"
#include "probes/registry.h"

namespace monitor {

// Probes one address at the group's interval until the stop signal is given.
// The checker shares ownership of its mailbox, which may outlive the supervisor. The arguments
// are the worker's own copies, kept by its thread for as long as it runs; taking them by
// reference keeps them out of the stack frames that every one of thousands of checkers keeps.
void checkHost(const std::shared_ptr<Mailbox>& status, const std::string& group, const base::IpAddress& host,
               const probes::Settings& probe, std::chrono::seconds interval, WaitGroup& waitGroup,
               const StopChannel& stopChannel);

}  // namespace monitor
