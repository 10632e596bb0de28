// The pool's rules on idle connections, with links that only count their closing and a clock
// moved by hand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/connection_pool.h"
#include "loop/clock.h"
#include "loop/event_loop.h"

namespace {

using namespace std::chrono_literals;

struct Ledger {
    std::vector<int> closed;  // the numbers of the links closed, in order
};

class FakeLink final : public http::Link {
public:
    FakeLink(int number, Ledger& ledger, bool reusable = true)
        : number_(number), ledger_(ledger), reusable_(reusable) {}
    ~FakeLink() override { ledger_.closed.push_back(number_); }
    bool reusable() override { return reusable_; }
    loop::Task<http::ExchangeOutcome> exchange(const http::Request&) override { co_return http::ExchangeOutcome{}; }
    int number() const { return number_; }

private:
    int number_;
    Ledger& ledger_;
    bool reusable_;
};

int numberOf(const std::unique_ptr<http::Link>& link) {
    return link ? static_cast<const FakeLink&>(*link).number() : -1;
}

// One turn of the loop, in which the timers that the hand-moved clock made due fire.
void turnOnce() {
    int turns = 0;
    loop::EventLoop::instance().runUntil([&] { return turns++ > 0; });
}

TEST(ConnectionPool, KeepsTwoIdlePerDestinationAndGivesTheNewestFirst) {
    Ledger ledger;
    http::ConnectionPool pool;
    EXPECT_EQ(numberOf(pool.take("http://192.0.2.1:80")), -1);
    for (int n = 1; n <= 3; ++n) {
        pool.keep("http://192.0.2.1:80", std::make_unique<FakeLink>(n, ledger));
    }
    pool.keep("http://192.0.2.2:80", std::make_unique<FakeLink>(4, ledger));
    EXPECT_EQ(ledger.closed, std::vector<int>{3});  // a third idle one for the destination closes
    EXPECT_EQ(pool.idle("http://192.0.2.1:80"), 2u);
    EXPECT_EQ(numberOf(pool.take("http://192.0.2.1:80")), 2);
    EXPECT_EQ(numberOf(pool.take("http://192.0.2.1:80")), 1);
    EXPECT_EQ(numberOf(pool.take("http://192.0.2.1:80")), -1);
    EXPECT_EQ(pool.idle(), 1u);
}

TEST(ConnectionPool, PassesOverAndClosesLinksThatCannotCarryAnotherRequest) {
    Ledger ledger;
    http::ConnectionPool pool;
    pool.keep("d", std::make_unique<FakeLink>(1, ledger));
    pool.keep("d", std::make_unique<FakeLink>(2, ledger, false));  // closed by the peer, or unasked bytes
    const std::unique_ptr<http::Link> taken = pool.take("d");
    EXPECT_EQ(numberOf(taken), 1);
    EXPECT_EQ(ledger.closed, std::vector<int>{2});
    EXPECT_EQ(pool.idle(), 0u);
}

TEST(ConnectionPool, AHundredInAllThenTheOldestMakesRoom) {
    Ledger ledger;
    http::ConnectionPool pool;
    for (int n = 0; n < 101; ++n) {
        pool.keep("d" + std::to_string(n), std::make_unique<FakeLink>(n, ledger));
    }
    EXPECT_EQ(pool.idle(), 100u);
    EXPECT_EQ(ledger.closed, std::vector<int>{0});
    EXPECT_EQ(numberOf(pool.take("d0")), -1);
    EXPECT_EQ(numberOf(pool.take("d100")), 100);
}

TEST(ConnectionPool, ClosesWhatStaysIdleForNinetySeconds) {
    loop::ManualClock clock;
    Ledger ledger;
    http::ConnectionPool pool;
    pool.keep("a", std::make_unique<FakeLink>(1, ledger));
    clock.advance(30s);
    pool.keep("b", std::make_unique<FakeLink>(2, ledger));
    clock.advance(59s);
    turnOnce();
    EXPECT_TRUE(ledger.closed.empty());
    clock.advance(1s);  // the first has been idle for 90 s
    turnOnce();
    EXPECT_EQ(ledger.closed, std::vector<int>{1});
    // Taken and kept again, a link's idle time starts anew.
    std::unique_ptr<http::Link> second = pool.take("b");
    clock.advance(30s);
    pool.keep("b", std::move(second));
    clock.advance(89s);
    turnOnce();
    EXPECT_EQ(ledger.closed, std::vector<int>{1});
    clock.advance(1s);
    turnOnce();
    EXPECT_EQ(ledger.closed, (std::vector<int>{1, 2}));
    EXPECT_EQ(pool.idle(), 0u);
}

}  // namespace
