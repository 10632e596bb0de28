#pragma once

#include <memory>
#include <string>

#include "config/group.h"
#include "monitor/sync.h"

// Probes one address at the group's interval until the stop signal is given.
// The checker shares ownership of its mailbox, which may outlive the supervisor.
void checkHost(std::shared_ptr<Mailbox> status, std::string group, std::string host, config::Check check, WaitGroup& waitGroup,
               const StopChannel& stopChannel);
