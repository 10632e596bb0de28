// Name lookups on the loop, against a small name server of the test's own on a 127.0.5.x UDP
// port, run on the same loop: the process keeps one thread throughout.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "http/ares_channel.h"
#include "http/resolver.h"
#include "loop/event_loop.h"
#include "scratch_files.h"

namespace {

using namespace std::chrono_literals;
using http::LookupResult;
using Outcome = LookupResult::Outcome;

// A name server on the loop. It answers A and AAAA queries from its table (no record of the
// type asked for: an empty answer; a name not in the table: NXDOMAIN), or holds every answer
// until release(), or never reads a query at all.
class FakeDns final : private loop::IoHandler {
public:
    enum class Mode { answer, hold, silent };
    struct Entry {
        std::vector<std::string> addresses;  // IPv4 and IPv6 alike
        int rcode = 0;
    };

    FakeDns(const char* address, std::map<std::string, Entry> table, Mode mode)
        : table_(std::move(table)), mode_(mode) {
        fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        socklen_t length = sizeof sa;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
            return;
        }
        server_ = std::string(address) + ":" + std::to_string(ntohs(sa.sin_port));
        if (mode_ != Mode::silent && loop::EventLoop::instance().add(fd_.get(), EPOLLIN, this)) {
            server_.clear();
        }
    }
    ~FakeDns() {
        if (mode_ != Mode::silent) {
            loop::EventLoop::instance().remove(fd_.get());
        }
    }
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    const std::string& server() const { return server_; }  // empty when it could not be made
    int queries() const { return queries_; }

    void release() {
        for (const Held& held : held_) {
            ::sendto(fd_.get(), held.reply.data(), held.reply.size(), 0, reinterpret_cast<const sockaddr*>(&held.to),
                     held.toLength);
        }
        held_.clear();
    }

private:
    struct Held {
        std::string reply;
        sockaddr_storage to{};
        socklen_t toLength = 0;
    };

    void onEvents(std::uint32_t) override {
        for (;;) {
            Held held;
            held.toLength = sizeof held.to;
            char query[512];
            ssize_t got =
                ::recvfrom(fd_.get(), query, sizeof query, 0, reinterpret_cast<sockaddr*>(&held.to), &held.toLength);
            if (got < 0) {
                return;
            }
            ++queries_;
            held.reply = replyTo(std::string(query, static_cast<size_t>(got)));
            if (held.reply.empty()) {
                continue;
            }
            held_.push_back(std::move(held));
            if (mode_ == Mode::answer) {
                release();
            }
        }
    }

    static void put16(std::string& out, int value) {
        out += static_cast<char>((value >> 8) & 0xff);
        out += static_cast<char>(value & 0xff);
    }

    // The reply to one query with one question, or nothing for a query that is not one.
    std::string replyTo(const std::string& query) const {
        size_t at = 12;
        std::string name;
        while (at < query.size() && query[at] != 0) {
            auto length = static_cast<unsigned char>(query[at]);
            if (!name.empty()) {
                name += '.';
            }
            name += query.substr(at + 1, length);
            at += 1 + length;
        }
        if (query.size() < 12 || at + 5 > query.size()) {
            return "";
        }
        int type = (static_cast<unsigned char>(query[at + 1]) << 8) | static_cast<unsigned char>(query[at + 2]);
        std::transform(name.begin(), name.end(), name.begin(), [](char c) { return base::asciiLower(c); });
        auto found = table_.find(name);
        std::vector<std::string> answers;
        int rcode = 3;  // NXDOMAIN
        if (found != table_.end()) {
            rcode = found->second.rcode;
            for (const std::string& address : found->second.addresses) {
                unsigned char bytes[16];
                bool v6 = address.find(':') != std::string::npos;
                if ((type == 1 && !v6 && inet_pton(AF_INET, address.c_str(), bytes) == 1) ||
                    (type == 28 && v6 && inet_pton(AF_INET6, address.c_str(), bytes) == 1)) {
                    answers.emplace_back(reinterpret_cast<char*>(bytes), v6 ? 16 : 4);
                }
            }
        }
        std::string reply = query.substr(0, 2);
        put16(reply, 0x8180 | rcode);  // a response, recursion desired and available
        put16(reply, 1);
        put16(reply, static_cast<int>(answers.size()));
        put16(reply, 0);
        put16(reply, 0);
        reply += query.substr(12, at + 5 - 12);
        for (const std::string& data : answers) {
            put16(reply, 0xc00c);  // the question's name
            put16(reply, type);
            put16(reply, 1);
            put16(reply, 0);
            put16(reply, 60);
            put16(reply, static_cast<int>(data.size()));
            reply += data;
        }
        return reply;
    }

    base::UniqueFd fd_;
    std::string server_;
    std::map<std::string, Entry> table_;
    Mode mode_;
    int queries_ = 0;
    std::vector<Held> held_;
};

std::map<std::string, FakeDns::Entry> zone() {
    return {
        {"both.test", {{"127.0.5.5", "::5"}}},
        {"v4.test", {{"127.0.5.6"}}},
        {"v6.test", {{"::6"}}},
        {"empty.test", {{}}},
        {"broken.test", {{}, 2}},  // SERVFAIL
        {"held.test", {{"127.0.5.7"}}},
    };
}

// Turns the loop until `finished` says so or `limit` has passed; gives `finished()`.
bool turnUntil(const std::function<bool()>& finished, loop::Clock::duration limit) {
    struct Wake final : loop::Timer {
        void expired() override {}
    } wake;
    loop::Clock::time_point end = loop::now() + limit;
    loop::EventLoop::instance().schedule(wake, end);
    loop::EventLoop::instance().runUntil([&] { return finished() || loop::now() >= end; });
    loop::EventLoop::instance().cancel(wake);
    return finished();
}

loop::Worker lookUp(std::string host, loop::Clock::time_point deadline, std::optional<LookupResult>& out) {
    out = co_await http::resolve(std::move(host), deadline);
}

std::set<std::string> texts(const LookupResult& result) {
    std::set<std::string> out;
    for (const base::IpAddress& address : result.addresses) {
        out.insert(address.text);
    }
    return out;
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        fds.insert(std::stoi(entry.path().filename().string()));
    }
    std::erase_if(fds, [](int fd) { return fcntl(fd, F_GETFD) < 0; });  // the listing's own
    return fds;
}

long threads() {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{});
}

class ResolverTest : public ::testing::Test {
protected:
    // The channel made anew for `dns`, with a resolv.conf of the test's own (so no lookup ever
    // goes to the machine's name servers) and a hosts file with one name.
    // c-ares 1.18 takes its own option names: retrans (milliseconds) and retry.
    void use(const FakeDns& dns, int retransMilliseconds = 30000) {
        ASSERT_FALSE(dns.server().empty());
        scratch::writeFile(dir_ / "resolv.conf",
                           "options retrans:" + std::to_string(retransMilliseconds) + " retry:1\n", 0644);
        scratch::writeFile(dir_ / "hosts", "127.0.5.66 filed.test\n", 0644);
        http::AresChannel::instance().configure(
            {(dir_ / "resolv.conf").string(), (dir_ / "hosts").string(), dns.server()});
    }

    scratch::Directory dir_;
};

TEST_F(ResolverTest, NamesComeFromTheServerOrTheHostsFile) {
    struct Case {
        const char* host;
        Outcome outcome;
        std::set<std::string> addresses;
        const char* message;  // for a failure
        bool asksServer;
    };
    const Case cases[] = {
        {"both.test", Outcome::found, {"127.0.5.5", "::5"}, "", true},
        {"v4.test", Outcome::found, {"127.0.5.6"}, "", true},
        {"V6.Test", Outcome::found, {"::6"}, "", true},
        {"filed.test", Outcome::found, {"127.0.5.66"}, "", false},
        {"missing.test", Outcome::notFound, {}, "lookup missing.test: no such host", true},
        {"empty.test", Outcome::notFound, {}, "lookup empty.test: no such host", true},
        // A server failure makes c-ares give up on its only server.
        {"broken.test", Outcome::failed, {}, "lookup broken.test: Could not contact DNS servers", true},
    };
    FakeDns dns("127.0.5.53", zone(), FakeDns::Mode::answer);
    use(dns);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        int asked = dns.queries();
        std::optional<LookupResult> result;
        loop::EventLoop::instance().spawn(lookUp(c.host, loop::now() + 5s, result));
        ASSERT_TRUE(turnUntil([&] { return result.has_value(); }, 5s));
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(texts(*result), c.addresses);
        if (c.outcome != Outcome::found) {
            EXPECT_EQ(http::lookupError(c.host, *result).message, c.message);
        }
        EXPECT_EQ(dns.queries() > asked, c.asksServer);
    }
}

TEST_F(ResolverTest, LiteralsAndLocalNamesAskNoOne) {
    struct Case {
        std::string host;
        Outcome outcome;
        std::set<std::string> addresses;
    };
    const Case cases[] = {
        {"127.0.5.9", Outcome::found, {"127.0.5.9"}},
        {"2001:db8::1", Outcome::found, {"2001:db8::1"}},
        {"::ffff:192.0.2.1", Outcome::found, {"::ffff:192.0.2.1"}},
        {"localhost", Outcome::found, {"127.0.0.1", "::1"}},
        {"LocalHost.", Outcome::found, {"127.0.0.1", "::1"}},
        {"shop.localhost", Outcome::found, {"127.0.0.1", "::1"}},
        {"", Outcome::notFound, {}},
        // Looked up as far as the NUL, this would be another name.
        {std::string("v4.test\0.evil", 12), Outcome::notFound, {}},
    };
    FakeDns dns("127.0.5.53", zone(), FakeDns::Mode::answer);
    use(dns);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        std::optional<LookupResult> result;
        loop::EventLoop::instance().spawn(lookUp(c.host, loop::now() + 5s, result));
        ASSERT_TRUE(turnUntil([&] { return result.has_value(); }, 5s));
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_EQ(texts(*result), c.addresses);
    }
    EXPECT_EQ(dns.queries(), 0);
    // Tried in this order.
    std::optional<LookupResult> local;
    loop::EventLoop::instance().spawn(lookUp("localhost", loop::now() + 5s, local));
    ASSERT_TRUE(turnUntil([&] { return local.has_value(); }, 5s));
    ASSERT_EQ(local->addresses.size(), 2u);
    EXPECT_FALSE(local->addresses[0].v6());
    EXPECT_TRUE(local->addresses[1].v6());
}

TEST_F(ResolverTest, SilentServerEndsAtTheDeadlineOrAtItsOwnTimeout) {
    struct Case {
        int retransMilliseconds;
        loop::Clock::duration deadline;
        Outcome outcome;
        loop::Clock::duration atLeast;
        loop::Clock::duration below;
    };
    const Case cases[] = {
        // The deadline comes long before the name server's timeout.
        {30000, 300ms, Outcome::timedOut, 250ms, 2s},
        // c-ares gives up first: a failure of its own, not the deadline.
        {1000, 10s, Outcome::failed, 800ms, 5s},
    };
    FakeDns dns("127.0.5.54", zone(), FakeDns::Mode::silent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.retransMilliseconds);
        use(dns, c.retransMilliseconds);
        std::set<int> before = openDescriptors();
        const long threadsBefore = threads();  // a sanitizer's runtime may have one of its own
        std::optional<LookupResult> result;
        loop::Clock::time_point start = loop::now();
        loop::EventLoop::instance().spawn(lookUp("v4.test", start + c.deadline, result));
        // Under way: no thread more, and the resolver's sockets are close-on-exec.
        turnUntil([] { return false; }, 100ms);
        EXPECT_EQ(threads(), threadsBefore);
        int added = 0;
        for (int fd : openDescriptors()) {
            if (before.count(fd) == 0) {
                ++added;
                EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
            }
        }
        EXPECT_GT(added, 0);
        ASSERT_TRUE(turnUntil([&] { return result.has_value(); }, 10s));
        loop::Clock::duration took = loop::now() - start;
        EXPECT_EQ(result->outcome, c.outcome);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(ResolverTest, ThousandLookupsOfASilentServerStartNoThreadAndEndTogether) {
    constexpr int count = 1000;
    FakeDns dns("127.0.5.55", zone(), FakeDns::Mode::silent);
    use(dns);
    std::set<int> before = openDescriptors();
    const long threadsBefore = threads();
    std::vector<std::optional<LookupResult>> results(count);
    loop::Clock::time_point deadline = loop::now() + 1s;
    for (int i = 0; i < count; ++i) {
        loop::EventLoop::instance().spawn(lookUp("n" + std::to_string(i) + ".test", deadline, results[i]));
    }
    turnUntil([] { return false; }, 300ms);
    EXPECT_EQ(threads(), threadsBefore);
    auto allEnded = [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r.has_value(); }); };
    ASSERT_TRUE(turnUntil(allEnded, 10s));
    EXPECT_LT(loop::now() - deadline, 3s);  // at the deadline, not at the name server's 30 s
    for (const auto& result : results) {
        EXPECT_EQ(result->outcome, Outcome::timedOut);
    }
    // With no lookup awaited, none is left under way: c-ares has let its sockets go.
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ResolverTest, LookupWhoseFrameIsDestroyedIsAnsweredLateWithoutHarm) {
    FakeDns dns("127.0.5.56", zone(), FakeDns::Mode::hold);
    use(dns);
    std::set<int> before = openDescriptors();
    std::optional<LookupResult> kept;
    std::optional<LookupResult> dropped;
    loop::EventLoop::instance().spawn(lookUp("held.test", loop::now() + 5s, kept));
    loop::Worker going = lookUp("v4.test", loop::now() + 500ms, dropped);
    std::coroutine_handle<> frame = going.handle();
    loop::EventLoop::instance().spawn(going);
    ASSERT_TRUE(turnUntil([&] { return dns.queries() >= 4; }, 5s));  // A and AAAA of each
    frame.destroy();
    // The answer for the destroyed one arrives, and its deadline passes: neither finds it.
    dns.release();
    ASSERT_TRUE(turnUntil([&] { return kept.has_value(); }, 5s));
    turnUntil([] { return false; }, 700ms);
    EXPECT_FALSE(dropped.has_value());
    EXPECT_EQ(kept->outcome, Outcome::found);
    EXPECT_EQ(texts(*kept), std::set<std::string>{"127.0.5.7"});

    // The last awaited lookup destroyed: what is under way is ended at once, before any answer.
    loop::Worker last = lookUp("v4.test", loop::now() + 5s, dropped);
    frame = last.handle();
    loop::EventLoop::instance().spawn(last);
    ASSERT_TRUE(turnUntil([&] { return dns.queries() >= 6; }, 5s));
    frame.destroy();
    turnUntil([] { return false; }, 50ms);
    EXPECT_EQ(openDescriptors(), before);
    dns.release();
    turnUntil([] { return false; }, 100ms);
    EXPECT_FALSE(dropped.has_value());
}

}  // namespace
