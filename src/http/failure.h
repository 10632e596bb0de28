#pragma once

#include <string>

#include "http/client.h"
#include "http/proxy.h"

namespace http {

// What a failure message needs to know beyond the outcome itself.
struct FailureContext {
    std::string host;      // the URL's host in authority form, for a failed lookup
    std::string endpoint;  // host:port that a direct request connects to
    const ProxyRoute* route = nullptr;
    bool deadlinePassed = false;
};

// The one-line cause of a request that ended without a final response.
std::string describeFailure(const RequestResult& outcome, const FailureContext& context);

}  // namespace http
