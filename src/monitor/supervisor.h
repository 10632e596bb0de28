#pragma once

#include <string>

#include "config/group.h"
#include "monitor/sync.h"

// Starts one checker per distinct address and applies every status it takes to the tables.
void checkGroup(std::string name, config::Group group, WaitGroup& waitGroup, const StopChannel& stopChannel);
