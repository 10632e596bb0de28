#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "http/link.h"
#include "loop/event_loop.h"

namespace http {

/// The process's idle connections, each filed under its destination (scheme, host and port, and
/// the proxy when one is used). At most 2 idle for one destination and 100 in all; one idle for
/// 90 s is closed. A request holds its connection alone while its exchange is under way, an
/// HTTP/2 session included: the pool counts a session as one connection.
class ConnectionPool final : private loop::Timer {
public:
    static constexpr std::size_t idlePerDestination = 2;
    static constexpr std::size_t idleInAll = 100;
    static constexpr std::chrono::seconds idleLimit{90};

    ConnectionPool() = default;
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// The destination's most recently kept link that may still carry a request, or null. Links
    /// it passes over on the way (closed by the peer, holding bytes nobody asked for) are closed.
    std::unique_ptr<Link> take(const std::string& destination);

    /// Keeps `link`, whose last exchange ended cleanly, for the destination's next request: closed
    /// instead when the destination already has two idle; the oldest idle link of all is closed
    /// to make room when the pool holds a hundred.
    void keep(const std::string& destination, std::unique_ptr<Link> link);

    std::size_t idle() const { return byAge_.size(); }
    std::size_t idle(const std::string& destination) const;

private:
    struct Idle {
        std::string destination;
        std::unique_ptr<Link> link;
        loop::Clock::time_point since;
    };
    using Entry = std::list<Idle>::iterator;

    void drop(Entry entry);
    void expired() override;
    void scheduleExpiry();

    std::list<Idle> byAge_;                            // oldest first
    std::map<std::string, std::list<Entry>> byPlace_;  // per destination, newest last
};

/// The pool that every HTTP probe of the process shares.
ConnectionPool& sharedPool();

}  // namespace http
