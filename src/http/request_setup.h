#pragma once

#include <curl/curl.h>

#include <chrono>

#include "base/error.h"
#include "http/transfer.h"

namespace http {

// Sets every option of one request on `easy`, a new or reset handle: the URL and target, the
// method, the headers (linked in place over the request's own texts), the proxy route chosen by
// the service (libcurl reads no proxy variable of its own), the authorities, the time limits
// counted from `now`, and the callbacks that follow the response and guard against resends.
// The pool's reuse options are set apart (pool.h). Gives why the request cannot be made when
// TLS is needed and the authorities could not be loaded.
base::MaybeError setUpRequest(CURL* easy, Transfer& t, std::chrono::steady_clock::time_point now);

// Loads the trusted authorities once (SSL_CERT_FILE, SSL_CERT_DIR), when the client is made.
void readAuthorities();

}  // namespace http
