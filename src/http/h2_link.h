#pragma once

#include <memory>

#include "http/h2_session.h"
#include "http/link.h"

namespace http {

/// HTTP/2 over one connection, one stream at a time: in the pool, the session counts as one
/// connection, held by one request at a time like any other.
class H2Link final : public Link {
public:
    explicit H2Link(std::unique_ptr<H2Session> session) : session_(std::move(session)) {}

    bool reusable() override { return session_->reusable() && session_->connection().peekIdle() != IdleState::closed; }
    loop::Task<ExchangeOutcome> exchange(const Request& request) override;

private:
    std::unique_ptr<H2Session> session_;
};

}  // namespace http
