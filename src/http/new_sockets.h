#pragma once

#include <optional>
#include <set>

namespace http {

// Every socket of the client is close-on-exec, so that no command the service runs inherits one:
// the two ways they come into being are both here.

// A socket for libcurl to connect, close-on-exec from birth; minus the errno when none is made.
int openSocket(int family, int type, int protocol);

// The descriptors open now; nothing when the list cannot be read (short of descriptors, say).
std::optional<std::set<int>> openDescriptors();

// libcurl makes its multi handle's wakeup sockets without close-on-exec: every socket that
// appeared since `before` is made close-on-exec. True when the list could be read.
bool closeNewSocketsOnExec(const std::set<int>& before);

}  // namespace http
