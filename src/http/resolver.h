#pragma once

#include <coroutine>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_literal.h"
#include "loop/event_loop.h"

namespace http {

// What a name came to.
struct LookupResult {
    enum class Outcome {
        found,     // `addresses` holds one or more, in the order to try them
        notFound,  // the name has no address (NXDOMAIN, no A or AAAA record, not a name at all)
        timedOut,  // the deadline came first
        failed,    // no answer to go by: `reason` says why, in c-ares' words
    };
    Outcome outcome = Outcome::failed;
    std::vector<base::IpAddress> addresses;
    std::string reason;
};

// The failure as the service words it, for a result that is not `found`: "lookup NAME: no such
// host", "lookup NAME: i/o timeout", "lookup NAME: " and c-ares' reason. A dialer puts its own
// words ("dial tcp: ") in front; a probe whose own deadline passed says so instead.
base::Error lookupError(std::string_view host, const LookupResult& result);

class PendingLookup;

// co_await resolve(host, deadline): the addresses of `host`, looked up on the loop.
//
// An IP literal is its own address, and "localhost" and the names under ".localhost" are
// 127.0.0.1 and ::1; neither asks anyone. Any other name goes to c-ares, which reads the hosts
// file and asks the name servers of resolv.conf, and is given up at the deadline. A lookup whose
// awaiting coroutine is destroyed, or that is given up at the deadline, is let go: c-ares' late
// answer finds no one, and once no lookup is awaited any more, those under way are ended.
class Lookup final : private loop::Timer {
public:
    Lookup(std::string host, loop::Clock::time_point deadline) : host_(std::move(host)), deadline_(deadline) {}
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    bool await_ready();
    bool await_suspend(std::coroutine_handle<> waiting);
    LookupResult await_resume() { return std::move(result_); }

private:
    friend class PendingLookup;

    void answered(LookupResult result);
    void expired() override;
    void letGo();

    std::string host_;
    loop::Clock::time_point deadline_;
    PendingLookup* pending_ = nullptr;  // while c-ares looks the name up for this one
    std::coroutine_handle<> waiting_;
    LookupResult result_;
    bool done_ = false;
};

inline Lookup resolve(std::string host, loop::Clock::time_point deadline) { return {std::move(host), deadline}; }

}  // namespace http
