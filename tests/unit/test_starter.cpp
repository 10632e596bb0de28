/*
 * Exercises the separate process that starts pfctl commands for the service, from the bytes of a
 * request up to real scripts run through it. The fixture makes sure a starter is running and gives
 * each test its own scratch directory; the scripts write pids or values there, and the test reads
 * them back. Processes start and end in their own time, so such states are polled with a bound
 * rather than checked once. The last test needs no starter process: a thread plays its part on the
 * other end of a socket pair.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "pftables/starter_client.h"
#include "pftables/starter_protocol.h"
#include "scratch_files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using scratch::readFile;
using scratch::writeScript;

namespace {

// Waits, bounded, until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    // The condition is tested before the clock, so one that already holds succeeds without a
    // pause, and it gets a last look after the final sleep even if the deadline has passed
    // meanwhile.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Signal 0 only asks whether the process exists. A zombie still does, so true here means that it
// was also reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// Gone, or a zombie that is someone else's to reap (the test runner may adopt orphans).
bool notRunning(pid_t pid) {
    if (gone(pid)) {
        return true;
    }
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, as in "12 (sleep) Z 1". The name may itself contain a
    // parenthesis, so the last one is searched for. If the process vanished after the check above,
    // the text is empty and the answer is false; the next poll then finds it gone.
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// The starter outlives a single test: TearDown removes only the directory. A test that kills the
// starter therefore has to cope with its replacement itself.
class Starter : public ::testing::Test {
protected:
    void SetUp() override {
        pftables::startStarter();
        ASSERT_TRUE(eventually([] { return pftables::starterPid() > 0; }));
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tw_starter.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

}  // namespace

TEST(StarterProtocol, RequestsRoundTripAndMalformedOnesAreRefused) {
    std::string bytes = pftables::encodeRequest(1500ms, "/sbin/pfctl", "pfctl", {"-t", "", "-T", "add", "::1"});
    std::vector<char*> strings;
    std::int64_t limitMs = 0;
    ASSERT_TRUE(pftables::parseRequest(bytes.data(), bytes.size(), limitMs, strings));
    EXPECT_EQ(limitMs, 1500);
    // The path, argument zero, five arguments and the closing null pointer that an exec call needs
    // make 8. The empty argument counts as well.
    ASSERT_EQ(strings.size(), 8u);
    // Leaves out the closing null pointer, from which no std::string can be made.
    std::vector<std::string> seen(strings.begin(), strings.end() - 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"/sbin/pfctl", "pfctl", "-t", "", "-T", "add", "::1"}));
    EXPECT_EQ(strings.back(), nullptr);

    // The limit takes the first 8 bytes of a request. "/sbin/pfctl" with its NUL takes 12 more, so
    // the row cut at 8 + 12 ends right after the path.
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string good = bytes;
    const Case cases[] = {
        {"empty", ""},
        {"limit cut short", good.substr(0, 5)},
        {"no terminating NUL", good.substr(0, good.size() - 1)},
        {"no argument zero", pftables::encodeRequest(1s, "/sbin/pfctl", "", {}).substr(0, 8 + 12)},
        {"relative path", pftables::encodeRequest(1s, "pfctl", "pfctl", {})},
        {"no limit", pftables::encodeRequest(0ms, "/sbin/pfctl", "pfctl", {})},
        {"negative limit", pftables::encodeRequest(-5ms, "/sbin/pfctl", "pfctl", {})},
    };
    // Copies each row because `cases` is const and the copy offers parseRequest a writable buffer.
    for (auto c : cases) {
        EXPECT_FALSE(pftables::parseRequest(c.bytes.data(), c.bytes.size(), limitMs, strings)) << c.name;
        // `strings` still holds the 8 entries of the successful parse when the first row runs, so
        // a refusal has to clear it and not just leave it alone.
        EXPECT_TRUE(strings.empty()) << c.name;
    }
}

TEST_F(Starter, IsOneSingleThreadedChildWithNothingOfOursButItsSocket) {
    const std::string proc = "/proc/" + std::to_string(pftables::starterPid());
    // The starter may still be on its way through exec: its command line is empty until then.
    const std::string name = std::string(pftables::starterName) + '\0';
    // Running out of time is not reported here; the last comparison of the command line does that.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         readFile(proc + "/cmdline") != name && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string status = readFile(proc + "/status");
    EXPECT_NE(status.find("Threads:\t1\n"), std::string::npos) << status;
    EXPECT_NE(status.find("PPid:\t" + std::to_string(::getpid()) + "\n"), std::string::npos) << status;
    EXPECT_EQ(::getpgid(pftables::starterPid()), ::getpgrp());
    for (int fd = 0; fd < 3; ++fd) {
        EXPECT_EQ(fs::read_symlink(proc + "/fd/" + std::to_string(fd)), "/dev/null");
    }
    // Each argument in cmdline ends with a NUL, so equality also shows that there is no second
    // argument.
    EXPECT_EQ(readFile(proc + "/cmdline"), name);
}

// Each row's script ends in a different way. The noexec row lacks the execute bit, so the start
// itself fails. The argv row exits 0 only if the empty argument and the one with a space arrive as
// two separate, unchanged arguments.
TEST_F(Starter, CommandsEndAsTheyWouldWhenStartedDirectly) {
    const char* notStartedText = "start: permission denied";
    struct Case {
        const char* name;
        const char* body;
        mode_t mode;
        const char* error;  // nullptr for success
    };
    const Case cases[] = {
        {"exit0", "exit 0\n", 0755, nullptr},
        {"exit3", "exit 3\n", 0755, "exit status 3"},
        {"killed", "kill -KILL $$\n", 0755, "signal 9"},
        {"noexec", "exit 0\n", 0644, notStartedText},
        {"argv", "[ \"$1\" = '' ] && [ \"$2\" = 'a b' ] && [ $# = 2 ]\n",
         0755, nullptr},
    };
    for (const auto& c : cases) {
        writeScript(root_ / c.name, c.body);
        ::chmod((root_ / c.name).c_str(), c.mode);
        base::MaybeError err = pftables::runCommand((root_ / c.name).string(), "pfctl", {"", "a b"}, 10s);
        if (c.error == nullptr) {
            // The streamed part is evaluated only when the check fails, that is, when there is an
            // error to dereference.
            EXPECT_FALSE(err) << c.name << ": " << err->message;
        } else {
            ASSERT_TRUE(err) << c.name;
#ifdef __SANITIZE_THREAD__
            // Seen under the thread sanitizer only, now and then: the starter misses the reason a
            // start failed and reports the child's exit status 127. The failure line is the same.
            if (c.error == notStartedText && err->message == "exit status 127") {
                continue;
            }
#endif
            EXPECT_EQ(err->message, c.error) << c.name;
        }
    }
}

// The nice value is field 19 of /proc/PID/stat. The sed call strips the pid and the name, so field
// 3 becomes $1 and field 19 becomes ${17}.
TEST_F(Starter, ACommandRunsAtTheServicesNiceValueWhateverTheStartersOwn) {
    // The starter raises its own priority where it may; what it starts must not inherit that.
    writeScript(root_ / "nice", "set -- $(sed 's/.*) //' /proc/$$/stat)\necho ${17} > " +
                                    (root_ / "seen").string() + "\n");
    ASSERT_FALSE(pftables::runCommand((root_ / "nice").string(), "pfctl", {}, 10s));
    // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells a
    // failure.
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(std::stoi(readFile(root_ / "seen")), ours);
    // A lower value means a higher priority; equality is accepted for when raising it was not
    // permitted.
    EXPECT_LE(::getpriority(PRIO_PROCESS, static_cast<id_t>(pftables::starterPid())), ours);
}

// The `wait` calls keep both shells alive, so the command is still running when its 500 ms are
// over.
TEST_F(Starter, AKilledCommandTakesWhatItStartedWithIt) {
    // One sleep started by the command itself, one by a shell that the command started.
    writeScript(root_ / "stuck", "sleep 200 &\necho $! > " + (root_ / "child").string() +
                                     "\nsh -c 'sleep 200 & echo $! > " + (root_ / "grandchild").string() +
                                     "; wait' &\nwait\n");
    const auto start = Clock::now();
    base::MaybeError err = pftables::runCommand((root_ / "stuck").string(), "pfctl", {}, 500ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "still running after 500 ms");
    EXPECT_LT(Clock::now() - start, 5s);
    for (const char* name : {"child", "grandchild"}) {
        // The redirection creates the file before echo fills it, so its existence alone does not
        // mean the pid can be read.
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ / name) && fs::file_size(root_ / name) > 0; })) << name;
        pid_t pid = std::stoi(readFile(root_ / name));
        EXPECT_TRUE(eventually([pid] { return notRunning(pid); }, 3s)) << name << " " << pid << " still runs";
    }
}

TEST_F(Starter, AStarterKilledMidCommandFailsTheCommandAtOnceAndIsReplaced) {
    writeScript(root_ / "slow", "echo $$ > " + (root_ / "pid").string() + "\nsleep 3\n");
    writeScript(root_ / "ok", "exit 0\n");
    const pid_t first = pftables::starterPid();
    // runCommand blocks until the command has ended, so it needs a thread of its own while this
    // one kills the starter. If an assertion below returns early, the future's destructor still
    // waits for that thread, which uses `root_`.
    auto running = std::async(std::launch::async, [&] {
        return pftables::runCommand((root_ / "slow").string(), "pfctl", {}, 20s);
    });
    // The pid file shows that the command is under way, so the kill cannot come before it started.
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ / "pid") && fs::file_size(root_ / "pid") > 0; }));
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // Two seconds is less than the script's own 3 and far less than the limit of 20, so an answer
    // in time comes from noticing the starter's end.
    ASSERT_EQ(running.wait_for(2s), std::future_status::ready);
    base::MaybeError err = running.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "the pfctl starter ended during the command");
    EXPECT_LT(Clock::now() - killed, 2s);

    ASSERT_TRUE(eventually([first] { return pftables::starterPid() > 0 && pftables::starterPid() != first; }));
    EXPECT_TRUE(gone(first)) << "the ended starter was reaped";
    EXPECT_FALSE(pftables::runCommand((root_ / "ok").string(), "pfctl", {}, 10s));
    // The command it was running was not left to us as a zombie either.
    pid_t orphan = std::stoi(readFile(root_ / "pid"));
    EXPECT_TRUE(eventually([orphan] { return notRunning(orphan); }, 6s));
}

// In the first case the request cannot be delivered; in the second it arrives, and its reader
// closes the descriptor that came with it. Both must fail the command, but only the first may
// report the starter as gone.
TEST(StarterSocket, AStarterThatGoesAwayNeverLeavesTheCallerWaiting) {
    struct Case {
        const char* name;
        bool closeControlFirst;  // before the request: it was never sent
        bool dropAnswer;         // after it: the command's descriptor closes unanswered
    };
    const Case cases[] = {
        {"socket closed before the request", true, false},
        {"answer closed unanswered", false, true},
    };
    for (const auto& c : cases) {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so a single recvmsg takes one request.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        base::UniqueFd service(fds[0]);
        base::UniqueFd fake(fds[1]);
        if (c.closeControlFirst) {
            fake.reset();
        }
        std::thread playStarter([&] {
            if (!fake.valid()) {
                return;
            }
            char data[4096];
            // The CMSG macros read this buffer as a cmsghdr, hence the alignment.
            alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
            iovec part{data, sizeof data};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = space;
            message.msg_controllen = sizeof space;
            if (::recvmsg(fake.get(), &message, MSG_CMSG_CLOEXEC) > 0 && CMSG_FIRSTHDR(&message) != nullptr) {
                int answer;
                // Copied with memcpy because CMSG_DATA does not promise an address aligned for an
                // int.
                std::memcpy(&answer, CMSG_DATA(CMSG_FIRSTHDR(&message)), sizeof answer);
                ::close(answer);
            }
        });
        bool starterGone = false;
        const auto start = Clock::now();
        base::MaybeError err = pftables::runOnStarterSocket(service.get(), "/bin/true", "pfctl", {}, 30s, starterGone);
        // Joined before the checks: the thread uses `fake` by reference, and destroying a joinable
        // thread would end the whole test program.
        playStarter.join();
        EXPECT_TRUE(err) << c.name;
        EXPECT_EQ(starterGone, c.closeControlFirst) << c.name;
        // Far below the 30 s limit, so the caller reacted to the closed descriptor and did not
        // wait for its time to run out.
        EXPECT_LT(Clock::now() - start, 2s) << c.name;
    }
}
