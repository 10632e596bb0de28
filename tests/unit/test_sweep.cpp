/*
 * Checks the arithmetic that says which entry a sweep looks at next and when, then the doorbell
 * that wakes a sleeping thread. The sweep tests use fixed time points and never wait. Computed
 * positions are compared both with the table and with a plain look-by-look walk, so an error in
 * either one shows. The doorbell test uses real threads and tells a wake-up from a timeout by the
 * time that passed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "monitor/sweep.h"
#include "monitor/sync.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using monitor::advanceSweep;
using monitor::FillTimes;
using monitor::nextFindingLook;
using monitor::SweepPosition;

constexpr auto pause = 100ms;
const Clock::time_point t0{std::chrono::hours(1)};

// Walks the sweep one look at a time, as a supervisor that wakes for every look would.
SweepPosition walk(SweepPosition position, Clock::time_point now, const FillTimes& filled) {
    while (position.at <= now) {
        const auto& since = filled[position.entry];
        // A look finds a status put at or before its own time. The walk then stops on that look,
        // without stepping past it; otherwise it ends on the first look after `now`.
        if (since && *since <= position.at) {
            break;
        }
        position = {(position.entry + 1) % filled.size(), position.at + pause};
    }
    return position;
}

// With 10005 ms gone and a look every 100 ms, the looks at 0 to 10000 are 101 misses, so the next
// is at 10100 on entry (3 + 101) % 5 = 4. A status put at 150 on entry 1 of three misses the look
// at 100 and is found one lap later, at 400.
TEST(Sweep, ComputedPositionMatchesALookByLookWalk) {
    struct Case {
        const char* what;
        SweepPosition from;
        Clock::duration elapsed;
        FillTimes filled;
        std::size_t entry;
        Clock::duration at;  // after t0
    };
    const Case cases[] = {
        {"look not yet due", {2, t0 + 50ms}, 10ms, FillTimes(5), 2, 50ms},
        {"empty group, part of a sweep", {1, t0}, 250ms, FillTimes(5), 4, 300ms},
        {"empty group, many sweeps", {3, t0}, 10s + 5ms, FillTimes(5), (3 + 101) % 5, 10100ms},
        {"status put before its look", {0, t0}, 1s, {std::nullopt, std::nullopt, t0 + 20ms, std::nullopt}, 2, 200ms},
        {"status put after its look waits a lap", {0, t0}, 1s, {std::nullopt, t0 + 150ms, std::nullopt}, 1, 400ms},
        {"status put just now, look still ahead", {0, t0}, 150ms, {std::nullopt, std::nullopt, t0 + 140ms}, 2, 200ms},
        {"look due exactly now finds its status", {0, t0}, 200ms, {std::nullopt, std::nullopt, t0}, 2, 200ms},
    };
    for (const auto& c : cases) {
        auto got = advanceSweep(c.from, t0 + c.elapsed, c.filled, pause);
        auto walked = walk(c.from, t0 + c.elapsed, c.filled);
        EXPECT_EQ(got.entry, c.entry) << c.what;
        EXPECT_EQ(got.at - t0, c.at) << c.what;
        EXPECT_EQ(got.entry, walked.entry) << c.what;
        EXPECT_EQ(got.at, walked.at) << c.what;
    }
}

TEST(Sweep, NextFindingLookIsTheFirstInWalkOrder) {
    const SweepPosition from{3, t0 + 100ms};
    // With no status in any entry no look can find one, so there is no time to give.
    EXPECT_FALSE(nextFindingLook(from, FillTimes(4), pause).has_value());
    // Entry 1 comes two looks after entry 3 (3, 0, 1); entry 2 three looks after.
    EXPECT_EQ(nextFindingLook(from, {std::nullopt, t0, t0, std::nullopt}, pause), t0 + 300ms);
    EXPECT_EQ(nextFindingLook(from, {std::nullopt, std::nullopt, t0, std::nullopt}, pause), t0 + 400ms);
    // A status put after this lap's look of its entry waits for the next lap (four looks later).
    EXPECT_EQ(nextFindingLook(from, {std::nullopt, t0 + 350ms, std::nullopt, std::nullopt}, pause), t0 + 700ms);
}

TEST(Doorbell, APutOrTheStopSignalEndsTheSleep) {
    monitor::StopChannel stop;
    auto doorbell = std::make_shared<monitor::Doorbell>();
    monitor::Mailbox box(doorbell);
    // The channel gets a raw pointer, so the doorbell must be taken off the list again before it
    // is destroyed.
    stop.enlist(doorbell.get());

    for (int round = 0; round < 2; ++round) {
        // Read before the other thread starts, so a ring that comes before the sleep begins still
        // counts as new.
        const auto seen = doorbell->rings();
        std::thread other([&] {
            std::this_thread::sleep_for(50ms);
            if (round == 0) {
                box.put(0, stop);
            } else {
                stop.close();
            }
        });
        const auto started = Clock::now();
        doorbell->sleepUntil(seen, started + 20s);
        EXPECT_LT(Clock::now() - started, 10s) << "round " << round;
        other.join();
    }
    // Nothing took the status put in round 0, so its time is still there.
    EXPECT_TRUE(box.filledSince().has_value());
    stop.delist(doorbell.get());
}

}  // namespace
