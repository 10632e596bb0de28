// The mailbox, the stop signal, the loop's timers and the checker's and supervisor's cadence, on
// a clock that the tests move by hand: nothing here sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "loop/awaitables.h"
#include "loop/clock.h"
#include "loop/event_loop.h"
#include "monitor/cadence.h"
#include "monitor/quiet_sweep.h"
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

loop::Task<void> waitFor(loop::OneShot& shot, int& ended) {
    co_await loop::sleepUntil(loop::now() + 1h, &shot);
    ++ended;
}

loop::Task<bool> joinAfter(monitor::WaitGroup& waitGroup, loop::OneShot& shot) {
    co_await loop::sleepUntil(loop::now() + 10ms);
    const bool countedWhileRunning = !waitGroup.idle();
    shot.give();
    co_await waitGroup.join();
    co_return countedWhileRunning;
}

TEST(WaitGroup, CountsEachSpawnedWorkerUntilItEnds) {
    monitor::WaitGroup waitGroup;
    EXPECT_TRUE(waitGroup.idle());
    loop::OneShot shot;
    int ended = 0;
    waitGroup.spawn(waitFor(shot, ended));
    waitGroup.spawn(waitFor(shot, ended));
    EXPECT_FALSE(waitGroup.idle());  // counted from the spawn, before the worker first runs
    EXPECT_TRUE(events().run(joinAfter(waitGroup, shot)));
    EXPECT_EQ(ended, 2);
    EXPECT_TRUE(waitGroup.idle());
    events().run(waitGroup.join());  // at once: nothing is counted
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

TEST(Cadence, AStatusIsFoundAtTheFirstLookAtItsEntryAfterItWasFilled) {
    // A sweep of 4 entries that paused at step 5 (entry 1) at t=0 looks at entry 2 at 100 ms,
    // entry 3 at 200 ms, entry 0 at 300 ms, entry 1 at 400 ms, entry 2 again at 500 ms.
    const Clock::time_point t0{};
    struct Case {
        std::size_t entry;
        Clock::duration filled;
        std::size_t looks;
    };
    const Case cases[] = {
        {2, 0ms, 1},   {0, 0ms, 3},   {1, 0ms, 4},   {1, 399ms, 4},   {1, 400ms, 4},
        {1, 401ms, 8}, {2, 150ms, 5}, {3, 200ms, 2}, {0, 1250ms, 15}, {2, -50ms, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(monitor::looksUntilFound(5, c.entry, 4, t0, t0 + c.filled), c.looks)
            << "entry " << c.entry << " filled at "
            << std::chrono::duration_cast<std::chrono::milliseconds>(c.filled).count();
    }
    // One entry: every look is at it.
    EXPECT_EQ(monitor::looksUntilFound(7, 0, 1, t0, t0 + 250ms), 3u);
    EXPECT_EQ(monitor::looksMadeBy(t0, t0 + 99ms), 0u);
    EXPECT_EQ(monitor::looksMadeBy(t0, t0 + 100ms), 1u);
    EXPECT_EQ(monitor::looksMadeBy(t0, t0 + 250ms), 2u);
}

// A pause of a sweep over three mailboxes, begun at step 3 (entry 0) with the clock at zero;
// `events` run at their times. Gives when the sweep went on and at which step.
struct PauseEnd {
    Clock::duration after;
    std::size_t step;
    // The test's clock moves a millisecond a turn: the pause ends within a few of its time.
    bool operator==(const PauseEnd& other) const {
        return step == other.step && after >= other.after - 3ms && after <= other.after + 3ms;
    }
};

std::ostream& operator<<(std::ostream& out, const PauseEnd& end) {
    return out << "step " << end.step << " after "
               << std::chrono::duration_cast<std::chrono::milliseconds>(end.after).count() << " ms";
}

loop::Worker pauseOnce(monitor::QuietSweep& quiet, std::optional<std::size_t>& out) { out = co_await quiet.pauseAt(3); }

PauseEnd pauseWith(
    const std::vector<std::pair<Clock::duration, std::function<void(monitor::StopChannel&, monitor::Mailbox* [3])>>>&
        events_,
    bool firstFull = false) {
    loop::ManualClock clock;
    monitor::StopChannel stop;
    const std::vector<std::shared_ptr<monitor::Mailbox>> boxes{std::make_shared<monitor::Mailbox>(),
                                                               std::make_shared<monitor::Mailbox>(),
                                                               std::make_shared<monitor::Mailbox>()};
    monitor::Mailbox* raw[3] = {boxes[0].get(), boxes[1].get(), boxes[2].get()};
    if (firstFull) {
        runMoving(clock, put(*boxes[1], 0, stop));
    }
    monitor::QuietSweep quiet(stop);
    for (const auto& box : boxes) {
        quiet.follow(*box);
    }
    const Clock::time_point started = clock.time();
    for (const auto& [at, action] : events_) {
        events().spawn(later(at, [&stop, &raw, action = action] { action(stop, raw); }));
    }
    std::optional<std::size_t> step;
    events().spawn(pauseOnce(quiet, step));
    events().runUntil([&] {
        if (step) {
            return true;
        }
        clock.advance(1ms);
        return false;
    });
    const PauseEnd end{clock.time() - started, *step};
    // What was set for later than the pause's end still runs, while the mailboxes live.
    runMoving(clock, sleepFor(2s, nullptr));
    return end;
}

TEST(QuietSweep, WakesOnlyAtTheLookThatFindsAStatusOrAtTheStop) {
    auto fill = [](std::size_t box) {
        return [box](monitor::StopChannel& stop, monitor::Mailbox* boxes[3]) {
            events().spawn([](monitor::Mailbox& b, monitor::StopChannel& s) -> loop::Worker { co_await b.put(0, s); }(
                                                                                *boxes[box], stop));
        };
    };
    auto stopping = [](monitor::StopChannel& stop, monitor::Mailbox**) { stop.give(); };
    // Looks: entry 1 at 100 ms, entry 2 at 200 ms, entry 0 at 300 ms, entry 1 at 400 ms, ...
    EXPECT_EQ(pauseWith({{50ms, fill(2)}}), (PauseEnd{200ms, 5}));
    EXPECT_EQ(pauseWith({{50ms, fill(0)}, {150ms, fill(1)}}), (PauseEnd{300ms, 6}))
        << "entry 1 was looked at before it was filled";
    EXPECT_EQ(pauseWith({{250ms, fill(2)}, {260ms, fill(1)}}), (PauseEnd{400ms, 7}));
    EXPECT_EQ(pauseWith({}, true), (PauseEnd{100ms, 4})) << "a status waiting already";
    // The stop cuts the pause at entry 2 (200-300 ms); the sweep goes on with the next step.
    EXPECT_EQ(pauseWith({{250ms, stopping}}), (PauseEnd{250ms, 6}));
    EXPECT_EQ(pauseWith({{2500ms, stopping}}), (PauseEnd{2500ms, 3 + 25 + 1}));
}

}  // namespace
