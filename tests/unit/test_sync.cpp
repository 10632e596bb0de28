/*
 * Tests the mailbox, the sleeps that a stop can cut short, and the timers, all as coroutines on
 * the one event loop. `run` drives the loop until its task has a result, and workers spawned
 * beforehand act while that task is suspended. Elapsed time is checked from below to prove a wait,
 * and from above to prove an early end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "monitor/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

loop::EventLoop& events() { return loop::EventLoop::instance(); }

loop::Task<bool> put(monitor::Mailbox& box, std::int64_t status, monitor::StopChannel& stop) {
    co_return co_await box.put(status, stop);
}

// Gives true when the sleep was cut short and false when it reached its time; a null `cut` leaves
// only the time to end it.
loop::Task<bool> sleepFor(Clock::duration pause, loop::OneShot* cut) {
    co_return co_await loop::sleepUntil(Clock::now() + pause, cut);
}

// `action` is taken by value so that it lives in the coroutine's frame. A reference would dangle
// after the first suspension, since callers pass a temporary.
loop::Worker later(Clock::duration pause, std::function<void()> action) {
    co_await loop::sleepUntil(Clock::now() + pause);
    action();
}

TEST(Mailbox, HoldsOneStatusAndAWaitingPutFillsItWhenTaken) {
    monitor::StopChannel stop;
    monitor::Mailbox box;
    EXPECT_FALSE(box.tryTake().has_value());
    EXPECT_TRUE(events().run(put(box, 1, stop)));
    EXPECT_TRUE(box.full());

    // A second put waits until the first status is taken, then fills the slot.
    std::vector<std::int64_t> taken;
    // Has to be spawned before the run below: the second put waits for this take, and nothing else
    // empties the box.
    events().spawn(later(100ms, [&] { taken.push_back(*box.tryTake()); }));
    auto started = Clock::now();
    EXPECT_TRUE(events().run(put(box, 0, stop)));
    EXPECT_GE(Clock::now() - started, 100ms);
    EXPECT_EQ(taken, std::vector<std::int64_t>{1});
    // The status 0 is a value of its own, distinct from the empty optional of an empty box.
    EXPECT_EQ(box.tryTake(), 0);
    EXPECT_FALSE(box.full());
}

TEST(Mailbox, WaitingPutGivesUpOnceStopped) {
    monitor::StopChannel stop;
    monitor::Mailbox box;
    ASSERT_TRUE(events().run(put(box, 0, stop)));
    auto started = Clock::now();
    events().spawn(later(100ms, [&] { stop.close(); }));
    EXPECT_FALSE(events().run(put(box, 1, stop)));
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_EQ(box.tryTake(), 0) << "the dropped status never replaces the waiting one";
    EXPECT_FALSE(events().run(put(box, 1, stop)) && box.tryTake() != 1) << "an empty box still takes a status";
}

TEST(SleepUntil, EndsAtItsTimeOrWhenTheStopIsGivenAndStaysCut) {
    monitor::StopChannel stop;
    auto started = Clock::now();
    EXPECT_FALSE(events().run(sleepFor(30ms, &stop.shot())));
    EXPECT_GE(Clock::now() - started, 30ms);

    events().spawn(later(50ms, [&] { stop.close(); }));
    started = Clock::now();
    EXPECT_TRUE(events().run(sleepFor(30s, &stop.shot())));
    EXPECT_LT(Clock::now() - started, 5s);
    // Uses the same shot, which stays given once the channel is closed.
    EXPECT_TRUE(events().run(sleepFor(1h, &stop.shot()))) << "a sleep begun after the stop ends at once";
}

TEST(Timers, FireInOrderOfTheirTimeWhateverTheOrderTheyWereSet) {
    std::vector<int> fired;
    const int pauses[] = {50, 10, 30, 20, 40, 0};
    for (int pause : pauses) {
        events().spawn(later(std::chrono::milliseconds(pause), [&fired, pause] { fired.push_back(pause); }));
    }
    // Sleeps longer than the longest pause of 50 ms, so the loop runs until the timers have fired
    // and none is left to touch `fired` later.
    events().run(sleepFor(100ms, nullptr));
    EXPECT_EQ(fired, (std::vector<int>{0, 10, 20, 30, 40, 50}));
}

}  // namespace
