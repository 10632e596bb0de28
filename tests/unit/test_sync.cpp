#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "monitor/sync.h"

namespace {

using namespace std::chrono_literals;

TEST(Mailbox, HoldsOneStatusAndTakesWithoutWaiting) {
    monitor::StopChannel stop;
    monitor::Mailbox box;
    EXPECT_FALSE(box.tryTake().has_value());
    EXPECT_TRUE(box.put(1, stop));
    EXPECT_TRUE(box.full());

    // A second put waits until the first status is taken.
    std::thread writer([&] { EXPECT_TRUE(box.put(0, stop)); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(box.tryTake(), 1);
    writer.join();
    EXPECT_EQ(box.tryTake(), 0);
    EXPECT_FALSE(box.full());
}

TEST(Mailbox, WaitingPutGivesUpOnceStopped) {
    monitor::StopChannel stop;
    monitor::Mailbox box;
    ASSERT_TRUE(box.put(0, stop));
    auto started = std::chrono::steady_clock::now();
    std::thread writer([&] { EXPECT_FALSE(box.put(1, stop)); });
    std::this_thread::sleep_for(100ms);
    stop.close();
    writer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(box.tryTake(), 0) << "the dropped status never replaces the waiting one";
}

TEST(StopSleeper, SleepIsCutShortAndStaysGiven) {
    monitor::StopChannel stop;
    monitor::StopSleeper sleeper(stop);
    EXPECT_FALSE(stop.given());
    EXPECT_FALSE(sleeper.sleepFor(10ms));
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        stop.close();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(sleeper.sleepFor(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    closer.join();
    EXPECT_TRUE(stop.given());
    EXPECT_TRUE(sleeper.sleepFor(1h));
    monitor::StopSleeper late(stop);  // enlisted after the stop signal
    EXPECT_TRUE(late.sleepFor(1h));
}

TEST(WaitGroup, WaitsForEveryWorker) {
    monitor::WaitGroup group;
    std::atomic<int> finished{0};
    group.add(3);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i) {
        workers.emplace_back([&, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
            finished++;
            group.done();
        });
    }
    group.wait();
    EXPECT_EQ(finished.load(), 3);
    for (auto& w : workers) {
        w.join();
    }
}

}  // namespace
