#pragma once

#include <optional>
#include <string>

#include "http/connection.h"
#include "http/h1_request.h"
#include "http/link.h"

namespace http {

/// HTTP/1.1 over one connection: a request written in one call, its response read as it arrives.
class H1Link final : public Link {
public:
    /// `credentials`: a plain HTTP proxy's, sent with every request (the proxy's URL held them).
    explicit H1Link(Connection connection, bool throughProxy = false,
                    std::optional<ProxyCredentials> credentials = std::nullopt)
        : connection_(std::move(connection)), throughProxy_(throughProxy), credentials_(credentials) {}

    bool reusable() override { return connection_.peekIdle() == IdleState::idle; }
    loop::Task<ExchangeOutcome> exchange(const Request& request) override;

private:
    base::Result<std::string> requestBytes(const Request& request) const;
    loop::Task<StepOutcome> sendRequest(const Request& request, bool& refused);

    Connection connection_;
    bool throughProxy_;  // the request line names the whole URL
    std::optional<ProxyCredentials> credentials_;
};

}  // namespace http
