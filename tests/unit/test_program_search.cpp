#include "runner/program_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loop/event_loop.h"
#include "pftables/update.h"
#include "runner/run_command.h"
#include "runner_pair.h"
#include "scratch_files.h"

namespace fs = std::filesystem;
using runner::cleanPath;
using runner::findProgram;
using runner::ProgramSearch;
using scratch::readFile;
using scratch::writeFile;

namespace {

// A command's outcome as these tests read it: nothing on success.
base::MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = runner::commandTimeLimit) {
    bool ok = loop::EventLoop::instance().run(runner::runCommand(path, name, args, limit));
    return ok ? base::MaybeError() : base::makeError("the command failed");
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::set<std::string> openDescriptors() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A scratch directory that is also the working directory while the test runs, so that
// relative PATH entries resolve inside it.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.empty());
        previousDir_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override { fs::current_path(previousDir_); }

    scratch::Directory dir_;
    const fs::path root_ = dir_.path();
    fs::path previousDir_;
};

}  // namespace

TEST(CleanPath, ShortestEquivalentByTextAlone) {
    struct Case {
        const char* path;
        const char* cleaned;
    };
    const Case cases[] = {
        {"", "."},
        {"pfctl", "pfctl"},
        {"./pfctl", "pfctl"},
        {"/sbin/pfctl", "/sbin/pfctl"},
        {"/tmp/x//bin/.//pfctl", "/tmp/x/bin/pfctl"},
        {"//sbin///pfctl", "/sbin/pfctl"},
        {"/usr/local/../sbin/pfctl", "/usr/sbin/pfctl"},
        {"/../../pfctl", "/pfctl"},
        {"/a/b/../../..", "/"},
        {"/", "/"},
        {"///", "/"},
        {"/sbin/", "/sbin"},
        {"../pfctl", "../pfctl"},
        {"a/../../pfctl", "../pfctl"},
        {"a/b/../../pfctl", "pfctl"},
        {"a/..", "."},
        {"../../a/./../b", "../../b"},
        {"..a/.b/pfctl", "..a/.b/pfctl"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cleanPath(c.path), c.cleaned) << "path \"" << c.path << "\"";
    }
}

TEST_F(ScratchDir, FindProgramTakesTheFirstExecutableAndRefusesRelativeOnes) {
    const std::string script = "#!/bin/sh\nexit 0\n";
    for (const char* dir : {"exec", "ownerOnly", "othersOnly", "noexec", "dir", "link", "broken", "dirlink", "empty",
                            "sub", "relNoexec"}) {
        fs::create_directory(root_ / dir);
    }
    writeFile(root_ / "exec/pfctl", script, 0755);
    writeFile(root_ / "ownerOnly/pfctl", script, 0700);
    writeFile(root_ / "othersOnly/pfctl", script, 0001);
    writeFile(root_ / "noexec/pfctl", script, 0644);
    fs::create_directory(root_ / "dir/pfctl");
    fs::create_symlink("../exec/pfctl", root_ / "link/pfctl");
    fs::create_symlink("../nowhere/pfctl", root_ / "broken/pfctl");
    fs::create_symlink("../dir/pfctl", root_ / "dirlink/pfctl");
    writeFile(root_ / "pfctl", script, 0755);  // in the working directory
    writeFile(root_ / "sub/pfctl", script, 0755);
    writeFile(root_ / "relNoexec/pfctl", script, 0644);

    using O = ProgramSearch::Verdict;
    struct Case {
        const char* searchPath;  // "@" stands for the scratch directory; nullptr for an unset PATH
        O outcome;
        const char* path;
    };
    const Case cases[] = {
        {nullptr, O::missing, ""},
        {"", O::missing, ""},
        {"@/empty:@/noexec", O::missing, ""},
        {"@/exec", O::found, "@/exec/pfctl"},
        {"@/ownerOnly:@/exec", O::found, "@/ownerOnly/pfctl"},
        {"@/othersOnly:@/exec", O::found, "@/othersOnly/pfctl"},
        // Passed over silently: no execute bit, directories (also behind links), dangling links.
        {"@/noexec:@/dir:@/dirlink:@/broken:@/empty:@/exec", O::found, "@/exec/pfctl"},
        // A link is followed to test it, but the path is the link's own.
        {"@/link:@/exec", O::found, "@/link/pfctl"},
        {"@/exec:.", O::found, "@/exec/pfctl"},
        {"@/empty:@/exec:", O::found, "@/exec/pfctl"},
        // The current directory first, however it is spelt: refused, later entries unseen.
        {".:@/exec", O::refused, "pfctl"},
        {":@/exec", O::refused, "pfctl"},
        {"@/empty::@/exec", O::refused, "pfctl"},
        {"@/empty:", O::refused, "pfctl"},
        {"./sub/..:@/exec", O::refused, "pfctl"},
        {"sub:@/exec", O::refused, "sub/pfctl"},
        {"relNoexec:@/exec", O::found, "@/exec/pfctl"},
        // Found paths come out cleaned.
        {"@//exec/./", O::found, "@/exec/pfctl"},
        {"@/empty/../exec", O::found, "@/exec/pfctl"},
    };
    for (const auto& c : cases) {
        std::string searchPath = c.searchPath ? replaceAll(c.searchPath, "@", root_.string()) : "";
        ProgramSearch result = findProgram("pfctl", c.searchPath ? searchPath.c_str() : nullptr);
        std::string label = c.searchPath ? c.searchPath : "(unset)";
        EXPECT_EQ(result.verdict, c.outcome) << "PATH " << label;
        EXPECT_EQ(result.path, replaceAll(c.path, "@", root_.string())) << "PATH " << label;
    }
}

TEST_F(ScratchDir, RunProgramSucceedsOnlyOnExitStatusZero) {
    struct Case {
        const char* name;
        const char* content;
        mode_t mode;
        bool succeeds;
    };
    const Case cases[] = {
        {"exit0", "#!/bin/sh\nexit 0\n", 0755, true},
        {"exit1", "#!/bin/sh\nexit 1\n", 0755, false},
        {"exit255", "#!/bin/sh\nexit 255\n", 0755, false},
        {"killed", "#!/bin/sh\nkill -KILL $$\n", 0755, false},
        {"terminated", "#!/bin/sh\nkill -TERM $$\n", 0755, false},
        // Cannot be started at all.
        {"noexec", "#!/bin/sh\nexit 0\n", 0644, false},
        {"noformat", "\x01\x02\x03 not a program\n", 0755, false},
        {"badInterpreter", "#!/nonexistent/interpreter\n", 0755, false},
    };
    for (const auto& c : cases) {
        writeFile(root_ / c.name, c.content, c.mode);
        base::MaybeError err = runProgram((root_ / c.name).string(), "pfctl", {"-t", "t", "-T", "add", "127.0.0.1"});
        EXPECT_EQ(!err.has_value(), c.succeeds) << c.name << ": " << (err ? err->message : "no error");
    }
}

TEST_F(ScratchDir, RunProgramPassesArgumentsUntouchedAndArgumentZeroAsName) {
    // The shell reports its own command line, which starts with argument zero.
    const std::string code = "cat /proc/$$/cmdline > " + (root_ / "cmdline").string();
    const std::vector<std::string> args{"-c", code, "-t", "", "-T", "del", " a b;$HOME*' "};
    ASSERT_FALSE(runProgram("/bin/sh", "pfctl", args));

    std::vector<std::string> expected{"pfctl"};
    expected.insert(expected.end(), args.begin(), args.end());
    std::vector<std::string> seen;
    std::string raw = readFile(root_ / "cmdline");
    for (size_t start = 0, end; start < raw.size(); start = end + 1) {
        end = raw.find('\0', start);
        seen.push_back(raw.substr(start, end - start));
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(ScratchDir, RunProgramGivesTheChildNullStdioOurEnvironmentAndDirectoryAndNoOtherDescriptor) {
    const std::string dir = root_.string();
    // The shell's own descriptors are read from a subshell, which leaves them as they are.
    const std::string code = "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > " + dir +
                             "/stdio; ls /proc/self/fd > " + dir + "/fds; pwd > " + dir +
                             "/cwd; printf %s \"$TW_UNIT_MARK\" > " + dir + "/env";

    // Descriptors this process already hands down are the runner's business, not ours.
    std::set<std::string> inherited{"0", "1", "2"};
    for (const auto& name : openDescriptors()) {
        int flags = ::fcntl(std::stoi(name), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            inherited.insert(name);
        }
    }
    ::setenv("TW_UNIT_MARK", "marked value", 1);
    base::MaybeError err = runProgram("/bin/sh", "pfctl", {"-c", code});
    ::unsetenv("TW_UNIT_MARK");
    ASSERT_FALSE(err) << err->message;

    EXPECT_EQ(readFile(root_ / "stdio"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(readFile(root_ / "cwd"), dir + "\n");
    EXPECT_EQ(readFile(root_ / "env"), "marked value");
    // ls itself holds one more descriptor for the directory it lists.
    std::set<std::string> extra;
    std::istringstream fds(readFile(root_ / "fds"));
    for (std::string name; fds >> name;) {
        if (!inherited.contains(name)) {
            extra.insert(name);
        }
    }
    EXPECT_LE(extra.size(), 1u) << "descriptors beyond 0, 1, 2 and the listing's own: " << readFile(root_ / "fds");
}

TEST_F(ScratchDir, RunProgramStartsTheChildWithNoSignalBlockedOrIgnored) {
    // A blocked signal survives exec, and so does an ignored one.
    sigset_t usr1;
    sigset_t previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &previousMask), 0);
    struct sigaction ignore {};
    struct sigaction previousQuit {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &previousQuit);

    // cp leaves its signals alone, so its copy of its own status shows what it was given.
    base::MaybeError err = runProgram("/bin/cp", "pfctl", {"/proc/self/status", (root_ / "status").string()});

    ::sigaction(SIGQUIT, &previousQuit, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ASSERT_FALSE(err) << err->message;

    std::string status = readFile(root_ / "status");
    unsigned long long blocked = ~0ull;
    unsigned long long ignored = ~0ull;
    ASSERT_EQ(std::sscanf(status.c_str() + status.find("SigBlk:"), "SigBlk: %llx", &blocked), 1);
    ASSERT_EQ(std::sscanf(status.c_str() + status.find("SigIgn:"), "SigIgn: %llx", &ignored), 1);
    EXPECT_EQ(blocked, 0u);
    // The C library keeps its internal signals (32 up to SIGRTMIN) out of every signal set we can
    // hand it and leaves them ignored in the children it spawns; all others have their default.
    for (int sig = 32; sig < SIGRTMIN; ++sig) {
        ignored &= ~(1ull << (sig - 1));
    }
    EXPECT_EQ(ignored, 0u);
}

TEST_F(ScratchDir, RunProgramKillsAndReapsAProgramPastItsTimeLimit) {
    writeFile(root_ / "stuck", "#!/bin/sh\necho $$ > " + (root_ / "pid").string() + "\nexec sleep 30\n", 0755);
    const auto limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();

    base::MaybeError err = runProgram((root_ / "stuck").string(), "pfctl", {}, limit);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_GE(elapsed, limit);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // Reaped, not a zombie: the number no longer names any process of ours.
    pid_t pid = std::stoi(readFile(root_ / "pid"));
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

namespace {
void onAlarm(int) {}
}  // namespace

TEST_F(ScratchDir, RunProgramWaitsThroughInterruptions) {
    writeFile(root_ / "slow", "#!/bin/sh\nsleep 0.5\nexit 0\n", 0755);
    // Without SA_RESTART every alarm breaks off the wait with EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &previous);
    itimerval every20ms{{0, 20000}, {0, 20000}};
    itimerval off{};
    ::setitimer(ITIMER_REAL, &every20ms, nullptr);

    base::MaybeError err = runProgram((root_ / "slow").string(), "pfctl", {}, std::chrono::seconds(20));

    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_FALSE(err) << err->message;
}

TEST_F(ScratchDir, RunProgramLeavesNoDescriptorOpen) {
    writeFile(root_ / "ok", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(root_ / "fails", "#!/bin/sh\nexit 3\n", 0755);
    writeFile(root_ / "noexec", "#!/bin/sh\nexit 0\n", 0644);
    writeFile(root_ / "stuck", "#!/bin/sh\nexec sleep 30\n", 0755);
    const std::set<std::string> before = openDescriptors();
    for (const char* name : {"ok", "fails", "noexec", "stuck", "missing"}) {
        runProgram((root_ / name).string(), "pfctl", {}, std::chrono::milliseconds(200));
        EXPECT_EQ(openDescriptors(), before) << "after " << name;
    }
}

namespace {

loop::Task<bool> runUpdate(std::string host, std::int64_t status, std::vector<std::string> tables) {
    scratch::RunnerPair runner({{tables, {host}}});
    co_await pftables::updateTables(runner.client(), 0, 0, status, tables, host);
    co_return true;
}

}  // namespace

TEST_F(ScratchDir, UpdateTablesRunsOneCommandPerTableAndLogsEachFailure) {
    const std::string calls = (root_ / "calls").string();
    fs::create_directory(root_ / "bin");
    writeFile(
        root_ / "bin/pfctl",
        "#!/bin/sh\n{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> " + calls + "\n[ \"$2\" != bad ]\n",
        0755);
    const char* previous = std::getenv("PATH");
    const std::optional<std::string> previousPath = previous ? std::optional<std::string>(previous) : std::nullopt;
    // Written uncleaned: the failure line shows the path as found, cleaned.
    ::setenv("PATH", (root_.string() + "//bin/.").c_str(), 1);

    const std::string failed = "Unable to run command # " + root_.string() + "/bin/pfctl";
    struct Case {
        std::int64_t status;
        std::vector<std::string> tables;
        std::vector<std::string> calls;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {0,
         {"t1", "bad", "t2"},
         {"[-t][t1][-T][add][::1]", "[-t][bad][-T][add][::1]", "[-t][t2][-T][add][::1]"},
         {failed + " -t bad -T add ::1"}},
        {1, {"t1"}, {"[-t][t1][-T][del][::1]"}, {}},
        {7, {"bad"}, {"[-t][bad][-T][del][::1]"}, {failed + " -t bad -T del ::1"}},
        {-1, {""}, {"[-t][][-T][del][::1]"}, {}},
        {0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        fs::remove(calls);
        testing::internal::CaptureStderr();
        loop::EventLoop::instance().run(runUpdate("::1", c.status, c.tables));
        std::istringstream log(testing::internal::GetCapturedStderr());

        std::vector<std::string> logged;
        for (std::string line; std::getline(log, line);) {
            logged.push_back(line.size() > 20 ? line.substr(20) : line);  // without date and time
        }
        std::vector<std::string> seen;
        std::istringstream recorded(readFile(calls));
        for (std::string line; std::getline(recorded, line);) {
            seen.push_back(line);
        }
        EXPECT_EQ(seen, c.calls) << "status " << c.status;
        EXPECT_EQ(logged, c.logged) << "status " << c.status;
    }
    if (previousPath) {
        ::setenv("PATH", previousPath->c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}
