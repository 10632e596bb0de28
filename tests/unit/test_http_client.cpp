// The shared HTTP client under load, against a small keep-alive server on port 80 of
// 127.0.8.x addresses (binding port 80 needs root; the tests skip without it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "probes/registry.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Answers every request with an empty 200 response, optionally after a delay, and keeps the
// connection open; with `silentOnRequest` set, it closes a connection without a word when that
// request (counted per connection) arrives.
class TestServer {
public:
    // Listens on all the addresses or reports failure: at the first one that can't be bound it
    // returns with ok_ still false and no thread started. Tests must check ok() before they use
    // the counters, which are not sized until every listener is up.
    TestServer(const std::vector<std::string>& addresses, int silentOnRequest = 0,
               std::chrono::milliseconds delay = 0ms)
        : silentOnRequest_(silentOnRequest), delay_(delay) {
        for (const std::string& address : addresses) {
            // Non-blocking, so that the accept loop in run() ends when no connection is waiting.
            base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            int on = 1;
            // Lets a later test bind the port again while old connections of the same address are
            // still in TIME_WAIT.
            setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(80);
            inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
            if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd.get(), 256) != 0) {
                return;
            }
            // Listeners keep the order of the addresses, so index i means the same address here,
            // in accepted(i) and in open(i).
            listeners_.push_back(std::move(fd));
        }
        accepted_.assign(addresses.size(), 0);
        open_.assign(addresses.size(), 0);
        ok_ = true;
        // Started last, because run() uses the listeners and counters set up above.
        thread_ = std::thread([this] { run(); });
    }

    // The thread sees the flag after at most one poll wait of about 10 ms. If the constructor gave
    // up early there is no thread to join.
    ~TestServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool ok() const { return ok_; }
    int accepted(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return accepted_[i];
    }
    // Connections the server still holds for address i. The number falls when the server notices a
    // close, a little after the client made it, so tests wait with eventually().
    int open(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_[i];
    }
    int requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    struct Connection {
        base::UniqueFd fd;
        size_t listener = 0;
        std::string buffer;
        int requests = 0;
        // In order of arrival, which is also the order of time because the delay is the same for
        // all.
        std::vector<Clock::time_point> due;  // responses not yet sent
    };

    // A single thread serves everything. The poll set is rebuilt each turn with the listeners
    // first, so fds[i] belongs to listeners_[i].
    void run() {
        std::vector<Connection> connections;
        while (!stop_) {
            std::vector<pollfd> fds;
            for (const base::UniqueFd& l : listeners_) {
                fds.push_back({l.get(), POLLIN, 0});
            }
            for (const Connection& c : connections) {
                fds.push_back({c.fd.get(), POLLIN, 0});
            }
            // The short timeout also wakes the loop when no socket is ready, to send delayed
            // responses and to see stop_.
            poll(fds.data(), fds.size(), 10);
            for (size_t i = 0; i < listeners_.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                int fd;
                // Takes all waiting connections. They are not in fds yet, which does no harm
                // because serve() tries every connection without looking at the poll result.
                while ((fd = accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                    connections.push_back(Connection{base::UniqueFd(fd), i, {}, 0, {}});
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++accepted_[i];
                    ++open_[i];
                }
            }
            auto now = Clock::now();
            // The index moves on only when nothing was erased, since erasing brings the next
            // connection to position i.
            for (size_t i = 0; i < connections.size();) {
                if (!serve(connections[i], now)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    --open_[connections[i].listener];
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
        }
    }

    // False once the connection is closed.
    bool serve(Connection& c, Clock::time_point now) {
        char data[4096];
        ssize_t n = recv(c.fd.get(), data, sizeof data, 0);
        // Zero means that the client closed. EAGAIN just means nothing to read now, and the call
        // goes on to send responses that have come due.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        if (n > 0) {
            c.buffer.append(data, static_cast<size_t>(n));
        }
        // An empty line ends a request, which is taken to have no body. Several requests in one
        // read are handled in turn, and an unfinished one stays in the buffer until the rest
        // arrives.
        for (size_t end; (end = c.buffer.find("\r\n\r\n")) != std::string::npos;) {
            c.buffer.erase(0, end + 4);
            ++c.requests;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++requests_;
            }
            // The request is already in requests_ at this point, so a lost one counts as seen. The
            // count is at least 1 here, so a setting of 0 matches nothing.
            if (c.requests == silentOnRequest_) {
                return false;
            }
            // With no delay the response is due at once and the loop below sends it in the same
            // turn.
            c.due.push_back(now + delay_);
        }
        while (!c.due.empty() && c.due.front() <= now) {
            static const char response[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            // The length leaves out the terminating NUL. MSG_NOSIGNAL keeps a client that has
            // already gone from killing the test with SIGPIPE.
            send(c.fd.get(), response, sizeof response - 1, MSG_NOSIGNAL);
            c.due.erase(c.due.begin());
        }
        return true;
    }

    int silentOnRequest_;
    std::chrono::milliseconds delay_;
    std::vector<base::UniqueFd> listeners_;
    bool ok_ = false;
    // Atomic because the destructor sets it while run() reads it on another thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> accepted_;
    std::vector<int> open_;
    int requests_ = 0;
};

// One HEAD / probe of `host` with a 5 s limit.
loop::Task<base::MaybeError> headProbe(std::string host) {
    probes::Settings settings;
    settings.type = probes::findProbeType("http");
    settings.method = "HEAD";
    settings.uri = "/";
    settings.timeout = std::chrono::seconds(5);
    // Dereferenced unchecked, so host must be a literal IP address.
    const base::IpAddress address = *base::parseIpAddress(host);
    co_return co_await probes::runProbe(address, settings);
}

base::MaybeError probeHead(const std::string& host) { return loop::EventLoop::instance().run(headProbe(host)); }

// Takes host by value so that the coroutine owns it across its waits. The two references must stay
// valid until it ends, which probeTogether sees to by waiting.
loop::Worker probeInto(std::string host, base::MaybeError& result, size_t& left) {
    result = co_await headProbe(host);
    // Counted after the result is stored, so when left reaches 0 all results are in.
    --left;
}

// Probes every host at once on the loop, as the checkers of a burst do.
std::vector<base::MaybeError> probeTogether(const std::vector<std::string>& hosts) {
    // Sized before the first probe starts, as the probes hold references to its elements.
    std::vector<base::MaybeError> results(hosts.size());
    size_t left = hosts.size();
    for (size_t i = 0; i < hosts.size(); ++i) {
        loop::EventLoop::instance().spawn(probeInto(hosts[i], results[i], left));
    }
    loop::EventLoop::instance().runUntil([&] { return left == 0; });
    return results;
}

// Waits, within a bound, for a condition that the server sees a moment after the probes end.
template <class F>
bool eventually(F condition) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (condition()) {
            return true;
        }
    }
    // One last look after the deadline, in case the condition came true during the final sleep.
    return condition();
}

TEST(HttpClient, ManyProbesAtOnceFinishAndKeepAtMostTwoIdleConnectionsPerAddress) {
    std::vector<std::string> served;
    std::vector<std::string> unserved;
    // 101 to 115 get a listener and 116 to 120 don't, which makes 15 served and 5 unserved
    // addresses.
    for (int i = 101; i <= 120; ++i) {
        (i <= 115 ? served : unserved).push_back("127.0.8." + std::to_string(i));
    }
    TestServer server(served);
    if (!server.ok()) {
        GTEST_SKIP() << "cannot listen on port 80 of 127.0.8.x";
    }
    constexpr int perAddress = 10;
    std::vector<std::string> hosts;
    // Ten rounds over 20 addresses give 200 probes, with those for the same address spread over
    // the whole list.
    for (int round = 0; round < perAddress; ++round) {
        hosts.insert(hosts.end(), served.begin(), served.end());
        hosts.insert(hosts.end(), unserved.begin(), unserved.end());
    }
    std::vector<base::MaybeError> results = probeTogether(hosts);

    for (size_t i = 0; i < hosts.size(); ++i) {
        bool isServed = std::find(served.begin(), served.end(), hosts[i]) != served.end();
        if (isServed) {
            EXPECT_FALSE(results[i].has_value()) << hosts[i] << ": " << results[i]->message;
        } else {
            // ASSERT, because the message is read from the result right after.
            ASSERT_TRUE(results[i].has_value()) << hosts[i];
            EXPECT_EQ(results[i]->message,
                      "Head \"http://" + hosts[i] + "/\": dial tcp " + hosts[i] + ":80: connect: connection refused");
        }
    }
    // 15 addresses times 10 probes is 150: no request was lost or sent twice, and the refused
    // probes reached no listener.
    EXPECT_EQ(server.requests(), static_cast<int>(served.size()) * perAddress);
    // The surplus connections are closed by the client, and the server learns of it on a later
    // turn.
    EXPECT_TRUE(eventually([&] {
        for (size_t i = 0; i < served.size(); ++i) {
            if (server.open(i) > 2)
                return false;
        }
        return true;
    }));
    for (size_t i = 0; i < served.size(); ++i) {
        EXPECT_GE(server.open(i), 1) << served[i] << ": the pool kept no connection";
        EXPECT_LE(server.open(i), 2) << served[i];
    }

    // A second wave finds the kept connections and opens no more than it needs.
    std::vector<int> before;
    for (size_t i = 0; i < served.size(); ++i) {
        before.push_back(server.accepted(i));
    }
    // One probe after another needs one connection per address, and at least one was kept, so the
    // accepted counts must not move.
    for (const std::string& host : served) {
        EXPECT_FALSE(probeHead(host).has_value());
    }
    for (size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(server.accepted(i), before[i]) << served[i];
    }
}

TEST(HttpClient, ThePoolKeepsAtMostAHundredIdleConnectionsInAll) {
    std::vector<std::string> addresses;
    // 140 to 249 is 110 addresses. With one connection kept for each, the pool would be 10 over
    // its limit of 100.
    for (int i = 140; i < 250; ++i) {
        addresses.push_back("127.0.8." + std::to_string(i));
    }
    TestServer server(addresses);
    if (!server.ok()) {
        GTEST_SKIP() << "cannot listen on port 80 of 127.0.8.x";
    }
    for (const std::string& host : addresses) {
        base::MaybeError err = probeHead(host);
        ASSERT_FALSE(err.has_value()) << err->message;
    }
    auto openInAll = [&] {
        int open = 0;
        for (size_t i = 0; i < addresses.size(); ++i) {
            open += server.open(i);
        }
        return open;
    };
    // Waits for the surplus to be closed, then asks for exactly 100, so a pool that dropped too
    // many fails as well.
    EXPECT_TRUE(eventually([&] { return openInAll() <= 100; }));
    EXPECT_EQ(openInAll(), 100);
}

TEST(HttpClient, ARequestLostOnPooledConnectionsIsResentExactlyOnceOnANewOne) {
    // Two pooled connections that the server drops, silently, at their next request.
    TestServer server({"127.0.8.130"}, 2, 300ms);
    if (!server.ok()) {
        GTEST_SKIP() << "cannot listen on port 80 of 127.0.8.130";
    }
    // The 300 ms delay keeps the first connection busy while the second probe starts, so that
    // probe has to open its own. Both are then idle with one request behind them.
    std::vector<base::MaybeError> results = probeTogether({"127.0.8.130", "127.0.8.130"});
    ASSERT_FALSE(results[0].has_value()) << results[0]->message;
    ASSERT_FALSE(results[1].has_value()) << results[1]->message;
    ASSERT_EQ(server.accepted(0), 2);

    base::MaybeError err = probeHead("127.0.8.130");
    EXPECT_FALSE(err.has_value()) << err->message;
    // The request is lost on one pooled connection, then goes out on a new one: it never
    // reaches the second pooled connection.
    EXPECT_EQ(server.accepted(0), 3);
    // Two first probes, the one lost and the one resent make 4. The resent request is the first on
    // its new connection, so the server answers it.
    EXPECT_EQ(server.requests(), 4);
}

}  // namespace
