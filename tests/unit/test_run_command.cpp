// What a pfctl command leaves behind, and whose outcome reaches whom, when commands of several
// groups run at once on the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loop/awaitables.h"
#include "loop/event_loop.h"
#include "runner/leftovers.h"
#include "runner/run_command.h"
#include "scratch_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        // As the service is: what a command leaves behind comes to this process.
        runner::becomeSubreaper();
    }

    // A script that starts `sleep 60` in the background, writes its pid to NAME.pid, then runs
    // `rest`.
    std::string withHelper(const std::string& name, const std::string& rest) {
        const fs::path script = root_ / name;
        scratch::writeScript(script, "sleep 60 &\necho $! > " + (root_ / (name + ".pid")).string() + "\n" + rest);
        return script.string();
    }

    pid_t helperOf(const std::string& name) { return std::stoi(scratch::readFile(root_ / (name + ".pid"))); }

    scratch::Directory dir_;
    const fs::path root_ = dir_.path();
};

// Gone, or ended and waiting only to be reaped.
bool ended(pid_t pid) {
    std::string stat = scratch::readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    auto state = stat.find(") ");
    return state != std::string::npos && (stat[state + 2] == 'Z' || stat[state + 2] == 'X');
}

// Ended and reaped while the loop turns: no zombie left behind.
bool reapedSoon(pid_t pid) {
    struct Wait {
        static loop::Task<bool> until(pid_t pid) {
            const auto limit = loop::now() + 5s;
            while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
                if (loop::now() >= limit) {
                    co_return false;
                }
                co_await loop::sleepUntil(loop::now() + 20ms);
            }
            co_return true;
        }
    };
    return loop::EventLoop::instance().run(Wait::until(pid));
}

bool endsSoon(pid_t pid) {
    for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        if (ended(pid)) {
            return true;
        }
    }
    return ended(pid);
}

loop::Worker run(std::string path, std::chrono::milliseconds limit, bool& succeeded, int& left) {
    succeeded = co_await runner::runCommand(path, "pfctl", {}, limit);
    --left;
}

// Runs the commands at once on the loop; gives whether each succeeded.
std::vector<bool> runTogether(const std::vector<std::pair<std::string, std::chrono::milliseconds>>& commands) {
    std::vector<bool> succeeded(commands.size());
    bool flags[8] = {};
    int left = static_cast<int>(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        loop::EventLoop::instance().spawn(run(commands[i].first, commands[i].second, flags[i], left));
    }
    loop::EventLoop::instance().runUntil([&] { return left == 0; });
    for (size_t i = 0; i < commands.size(); ++i) {
        succeeded[i] = flags[i];
    }
    return succeeded;
}

TEST_F(Commands, WhatACommandStartedEndsWithItWhetherItExitsOrIsKilled) {
    const std::string exits = withHelper("exits", "exit 0\n");
    const std::string hangs = withHelper("hangs", "exec sleep 60\n");
    EXPECT_EQ(runTogether({{exits, 10s}}), std::vector<bool>{true});
    EXPECT_TRUE(endsSoon(helperOf("exits"))) << "a helper outlived the command that ended";

    const auto started = Clock::now();
    EXPECT_EQ(runTogether({{hangs, 300ms}}), std::vector<bool>{false});
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(endsSoon(helperOf("hangs"))) << "a helper outlived the command killed at its limit";
}

TEST_F(Commands, AKilledLeftoverIsReapedWhenItEndsNotWhenTheNextCommandDoes) {
    const std::string exits = withHelper("exits", "exit 0\n");
    EXPECT_EQ(runTogether({{exits, 10s}}), std::vector<bool>{true});
    EXPECT_TRUE(reapedSoon(helperOf("exits"))) << "a killed helper stayed a zombie";
}

TEST_F(Commands, AKillTakesThatCommandsTreeAndNothingOfAnotherRunningCommand) {
    // The slow one's helper must still be there when the stuck one is killed, and the slow one
    // must finish as it would alone.
    const std::string stuck = withHelper("stuck", "exec sleep 60\n");
    const std::string slow = withHelper("slow", "sleep 1\nkill -0 $! || exit 7\nexit 0\n");
    EXPECT_EQ(runTogether({{stuck, 300ms}, {slow, 10s}}), (std::vector<bool>{false, true}));
    EXPECT_TRUE(endsSoon(helperOf("stuck")));
    EXPECT_TRUE(endsSoon(helperOf("slow")));
}

TEST_F(Commands, LeftoversOfCommandsEndingTogetherEndWhileOthersStillRun) {
    // The first two end within a few milliseconds of each other, so the second one's leftovers
    // are looked for only after a pause; the third, still running, sees both helpers gone (or
    // ended, waiting to be reaped) well before it ends.
    const std::string first = withHelper("first", "sleep 0.2\nexit 0\n");
    const std::string second = withHelper("second", "sleep 0.2\nexit 0\n");
    const std::string gone =
        "for n in first second; do\n"
        "  state=$(cut -d' ' -f3 /proc/$(cat " +
        root_.string() +
        "/$n.pid)/stat 2>/dev/null)\n"
        "  [ -z \"$state\" ] || [ \"$state\" = Z ] || exit 7\n"
        "done\n";
    scratch::writeScript(root_ / "watcher", "sleep 1.2\n" + gone + "exit 0\n");
    EXPECT_EQ(runTogether({{first, 10s}, {second, 10s}, {(root_ / "watcher").string(), 10s}}),
              (std::vector<bool>{true, true, true}));
}

TEST_F(Commands, EachOutcomeReachesItsOwnCommandAlsoAtTheDescriptorLimit) {
    scratch::writeScript(root_ / "ok", "sleep 0.3\nexit 0\n");
    scratch::writeScript(root_ / "fails", "sleep 0.2\nexit 1\n");
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    // No descriptor left: the ends come through the signalfd when an earlier command made it,
    // and are looked for without one when none could be made.
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit tight = previous;
    tight.rlim_cur = static_cast<rlim_t>(highest);  // the directory's own descriptor is closed again
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::vector<bool> outcomes = runTogether(
        {{(root_ / "ok").string(), 10s}, {(root_ / "fails").string(), 10s}, {(root_ / "ok").string(), 10s}});
    ::setrlimit(RLIMIT_NOFILE, &previous);
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false, true}));
}

}  // namespace
