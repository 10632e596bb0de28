// The mailbox, the stop signal, the loop's timers and the checker's and supervisor's cadence, on
// a clock that the tests move by hand: nothing here sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "loop/awaitables.h"
#include "loop/clock.h"
#include "loop/event_loop.h"
#include "monitor/cadence.h"
#include "monitor/sync.h"

namespace {

using namespace std::chrono_literals;
using loop::Clock;

loop::EventLoop& events() { return loop::EventLoop::instance(); }

loop::Task<bool> put(monitor::Mailbox& box, std::int64_t status, monitor::StopChannel& stop) {
    co_return co_await box.put(status, stop);
}

loop::Task<bool> sleepFor(Clock::duration pause, loop::OneShot* cut) {
    co_return co_await loop::sleepUntil(loop::now() + pause, cut);
}

loop::Worker later(Clock::duration pause, std::function<void()> action) {
    co_await loop::sleepUntil(loop::now() + pause);
    action();
}

loop::Worker keep(loop::Task<bool> task, std::optional<bool>& out) { out = co_await task; }

// Runs `task` to its end on the loop, moving the clock on by a millisecond before every turn.
bool runMoving(loop::ManualClock& clock, loop::Task<bool> task) {
    std::optional<bool> value;
    events().spawn(keep(std::move(task), value));
    events().runUntil([&] {
        if (value) {
            return true;
        }
        clock.advance(1ms);
        return false;
    });
    return *value;
}

TEST(Mailbox, HoldsOneStatusAndAWaitingPutFillsItWhenTaken) {
    loop::ManualClock clock;
    monitor::StopChannel stop;
    monitor::Mailbox box;
    EXPECT_FALSE(box.tryTake().has_value());
    EXPECT_TRUE(runMoving(clock, put(box, 1, stop)));
    EXPECT_TRUE(box.full());

    // A second put waits until the first status is taken, then fills the slot.
    std::vector<std::int64_t> taken;
    events().spawn(later(100ms, [&] { taken.push_back(*box.tryTake()); }));
    auto started = clock.time();
    EXPECT_TRUE(runMoving(clock, put(box, 0, stop)));
    EXPECT_GE(clock.time() - started, 100ms);
    EXPECT_EQ(taken, std::vector<std::int64_t>{1});
    EXPECT_EQ(box.tryTake(), 0);
    EXPECT_FALSE(box.full());
}

TEST(Mailbox, WaitingPutGivesUpOnceStopped) {
    loop::ManualClock clock;
    monitor::StopChannel stop;
    monitor::Mailbox box;
    ASSERT_TRUE(runMoving(clock, put(box, 0, stop)));
    auto started = clock.time();
    events().spawn(later(100ms, [&] { stop.give(); }));
    EXPECT_FALSE(runMoving(clock, put(box, 1, stop)));
    EXPECT_LT(clock.time() - started, 2s);
    EXPECT_EQ(box.tryTake(), 0) << "the dropped status never replaces the waiting one";
    EXPECT_FALSE(runMoving(clock, put(box, 1, stop)) && box.tryTake() != 1) << "an empty box still takes a status";
}

TEST(SleepUntil, EndsAtItsTimeOrWhenTheStopIsGivenAndStaysCut) {
    loop::ManualClock clock;
    monitor::StopChannel stop;
    auto started = clock.time();
    EXPECT_FALSE(runMoving(clock, sleepFor(30ms, &stop.shot())));
    EXPECT_GE(clock.time() - started, 30ms);

    events().spawn(later(50ms, [&] { stop.give(); }));
    started = clock.time();
    EXPECT_TRUE(runMoving(clock, sleepFor(30s, &stop.shot())));
    EXPECT_LT(clock.time() - started, 5s);
    EXPECT_TRUE(runMoving(clock, sleepFor(1h, &stop.shot()))) << "a sleep begun after the stop ends at once";
}

TEST(Timers, FireInOrderOfTheirTimeWhateverTheOrderTheyWereSet) {
    loop::ManualClock clock;
    std::vector<int> fired;
    const int pauses[] = {50, 10, 30, 20, 40, 0};
    for (int pause : pauses) {
        events().spawn(later(std::chrono::milliseconds(pause), [&fired, pause] { fired.push_back(pause); }));
    }
    runMoving(clock, sleepFor(100ms, nullptr));
    EXPECT_EQ(fired, (std::vector<int>{0, 10, 20, 30, 40, 50}));
}

TEST(WaitGroup, CountsEachTokenUntilItGoes) {
    monitor::WaitGroup waitGroup;
    EXPECT_TRUE(waitGroup.idle());
    {
        auto first = waitGroup.add();
        auto moved = std::move(first);  // handed to a worker: still one
        auto second = waitGroup.add();
        EXPECT_FALSE(waitGroup.idle());
    }
    EXPECT_TRUE(waitGroup.idle());
}

TEST(Cadence, TheNextProbeComesAtTheFirstPollStrictlyPastTheInterval) {
    const Clock::time_point start{};
    struct Case {
        std::chrono::seconds interval;
        Clock::duration firstPoll;  // after the last probe began
        Clock::duration expected;
    };
    const Case cases[] = {
        {5s, 300ms, 5100ms},   // 4800 ms is not yet past 5 s
        {1s, 300ms, 1200ms},   // 900 ms is not
        {3s, 300ms, 3300ms},   // exactly 3 s is not past 3 s
        {0s, 300ms, 300ms},    // every poll
        {-1s, 300ms, 300ms},   // every poll
        {5s, 6s, 6s},          // already past: at once
        {5s, 5001ms, 5001ms},  // just past
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor::nextDuePoll(start + c.firstPoll, start, c.interval) - start, c.expected)
            << c.interval.count() << " s, first poll after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.firstPoll).count() << " ms";
    }
}

TEST(Cadence, TheSweepTakesAStatusLogsTheStopOrPauses) {
    using monitor::SweepStep;
    struct Case {
        bool statusReady, stopReady, coin;
        SweepStep step;
    };
    const Case cases[] = {
        {false, false, false, SweepStep::pause},     {false, false, true, SweepStep::pause},
        {true, false, false, SweepStep::takeStatus}, {false, true, true, SweepStep::logStop},
        {true, true, true, SweepStep::takeStatus},   {true, true, false, SweepStep::logStop},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor::sweepStep(c.statusReady, c.stopReady, c.coin), c.step)
            << c.statusReady << c.stopReady << c.coin;
    }
}

}  // namespace
