// The main process's confinement and the runner's filter, each applied in a forked child that
// then tries one thing: what the prober needs still works, the rest kills it (SIGSYS) or, for a
// file outside the ruleset, is refused with EACCES.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "base/unique_fd.h"
#include "confine/prober.h"
#include "confine/runner_filter.h"

namespace {

// A loopback listener the children connect to.
struct Listener {
    base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    sockaddr_in address{};
    Listener() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    }
};

const Listener& listener() {
    static const Listener instance;
    return instance;
}

// Each attempt returns 0 when it worked, else its errno.
int connectLoopback() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in& to = listener().address;
    return fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
}
int openFile(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC, 0600) >= 0 ? 0 : errno; }
int readHosts() { return openFile("/etc/hosts", O_RDONLY); }
int readPasswd() { return openFile("/etc/passwd", O_RDONLY); }
int writeFile() { return openFile("/tmp/tablewarden-confinement-test", O_WRONLY | O_CREAT); }
int execTrue() {
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    ::execve("/bin/true", argv, environ);
    return errno;
}
int forkChild() {
    pid_t pid = static_cast<pid_t>(::syscall(SYS_fork));
    if (pid == 0) {
        ::_exit(0);
    }
    return pid > 0 ? 0 : errno;
}
int startThread() {
    std::thread([] {}).join();
    return 0;
}
int traceParent() { return ::ptrace(PTRACE_ATTACH, ::getppid(), nullptr, nullptr) == 0 ? 0 : errno; }
int netlinkSocket() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0) >= 0 ? 0 : errno; }
int mountTmpfs() { return ::mount("none", "/mnt", "tmpfs", 0, nullptr) == 0 ? 0 : errno; }

enum class Confinement { prober, runner };

struct Outcome {
    bool killedBySigsys = false;
    int error = -1;  // the attempt's errno, 0 for success, when the child exited
};

// Forks, confines the child, runs `attempt` there; waits at most 10 s, then kills it by PID.
Outcome runConfined(Confinement confinement, int (*attempt)()) {
    listener();
    pid_t pid = ::fork();
    if (pid == 0) {
        base::MaybeError err =
            confinement == Confinement::prober ? confine::confineProber(0) : confine::loadRunnerFilter();
        ::_exit(err ? 250 : attempt());
    }
    Outcome outcome;
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the confined child did not end";
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    outcome.killedBySigsys = WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS;
    if (WIFEXITED(status)) {
        outcome.error = WEXITSTATUS(status);
    }
    return outcome;
}

TEST(Confinement, ProberKeepsWhatProbesNeedAndIsKilledForTheRest) {
#if defined(TABLEWARDEN_SANITIZED_TESTS)
    GTEST_SKIP() << "the sanitizer builds run the main process unconfined";
#endif
    struct Case {
        const char* what;
        int (*attempt)();
        bool killed;
        int error;
    };
    const Case cases[] = {
        {"connect over TCP", connectLoopback, false, 0},
        {"read /etc/hosts", readHosts, false, 0},
        {"read a file outside the ruleset", readPasswd, false, EACCES},
        {"write a file", writeFile, true, 0},
        {"execve", execTrue, true, 0},
        {"fork", forkChild, true, 0},
        {"start a thread", startThread, true, 0},
        {"ptrace", traceParent, true, 0},
        {"a netlink socket", netlinkSocket, true, 0},
        {"mount", mountTmpfs, true, 0},
    };
    for (const Case& c : cases) {
        Outcome outcome = runConfined(Confinement::prober, c.attempt);
        EXPECT_EQ(outcome.killedBySigsys, c.killed) << c.what;
        if (!c.killed) {
            EXPECT_EQ(outcome.error, c.error) << c.what;
        }
    }
}

TEST(Confinement, RunnerRefusesWhatNoPfctlNeeds) {
    struct Case {
        const char* what;
        int (*attempt)();
        int error;
    };
    const Case cases[] = {
        {"execve", execTrue, 0},  // a pfctl starts, and the filter does not end it
        {"connect over TCP", connectLoopback, 0},
        {"a netlink socket", netlinkSocket, 0},
#if !defined(TABLEWARDEN_SANITIZED_TESTS)
        // The sanitizer builds leave ptrace to the runner: their pfctl carries LeakSanitizer.
        {"ptrace", traceParent, EPERM},
#endif
        {"mount", mountTmpfs, EPERM},
    };
    for (const Case& c : cases) {
        Outcome outcome = runConfined(Confinement::runner, c.attempt);
        EXPECT_FALSE(outcome.killedBySigsys) << c.what;
        EXPECT_EQ(outcome.error, c.error) << c.what;
    }
}

}  // namespace
