#pragma once

#include <curl/curl.h>

#include <chrono>

#include "http/transfer.h"

namespace http {

// libcurl has no time limit of its own for a TLS handshake: the client looks at each https
// transfer now and then, and one whose TCP connection has stood this long without a finished
// handshake fails as "TLS handshake timeout".
inline constexpr auto tlsHandshakeLimit = std::chrono::seconds(10);

// Looks at one running transfer at `now`: notes when its TCP connection is first seen made, and
// gives true, with its outcome marked, once its handshake has taken longer than the limit.
bool handshakeOverdue(Transfer& t, std::chrono::steady_clock::time_point now);

}  // namespace http
