#pragma once

#include <string>

#include "config/group.h"
#include "error.h"

// Each probe tests one address once and blocks for at most about check.Timeout seconds.

// A TCP connect to check.Port of the address, closed at once without data.
MaybeError CheckTCP(const std::string& host, const config::Check& check);

// A HEAD or GET request to port 80 of the address through the process-wide HTTP client.
MaybeError CheckHTTP(const std::string& host, const config::Check& check);

// A greeting, HELO and QUIT conversation with the SMTP server on check.Port of the address.
MaybeError CheckSMTP(const std::string& host, const config::Check& check);
