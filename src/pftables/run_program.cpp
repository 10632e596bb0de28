#include "pftables/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <variant>

#include "errno_text.h"
#include "unique_fd.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

// Only used where the kernel has no pidfd_open.
constexpr auto waitPollPause = std::chrono::milliseconds(10);

Error systemError(const std::string& what, int number) { return makeError(what + ": " + errnoText(number)); }

std::variant<UniqueFd, Error> openNullDevice(int flags) {
    for (;;) {
        int fd = ::open("/dev/null", flags | O_CLOEXEC);
        if (fd >= 0) {
            return UniqueFd(fd);
        }
        if (errno != EINTR) {
            return systemError("open /dev/null", errno);
        }
    }
}

// Everything the child needs, prepared before it exists. Between vfork and execve the child runs
// on this thread's memory and stack, so it makes system calls and nothing else: no allocation,
// no lock, no library state.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int nullDevice[3];  // for standard input, output and error
    int* failure;       // where the child leaves the errno of the step that failed
};

// The kernel's own layout for rt_sigaction; all zero is the default action with no flags.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr int kernelSignalCount = 64;
constexpr unsigned long kernelSignalSetSize = sizeof(unsigned long);

[[noreturn]] void leaveChild(const ChildPlan& plan) {
    *plan.failure = errno;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

void closeFromThree(const ChildPlan& plan) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 3u, ~0u, 0u) == 0) {
        return;
    }
    if (errno != ENOSYS) {
        leaveChild(plan);
    }
#endif
    // Kernels before close_range: every number below the descriptor limit.
    rlimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) {
        leaveChild(plan);
    }
    const rlim_t end = std::min<rlim_t>(limit.rlim_cur, INT_MAX);
    for (rlim_t fd = 3; fd < end; ++fd) {
        ::syscall(SYS_close, static_cast<int>(fd));
    }
}

[[noreturn]] __attribute__((noinline)) void runChild(const ChildPlan& plan) {
    // Every signal back to its default while all are still blocked (the parent blocked them
    // before vfork), then none blocked: from here on a signal meets its default action, never
    // one of the service's handlers, and nothing ignored or blocked carries over into the program.
    const KernelSignalAction byDefault{};
    for (int sig = 1; sig <= kernelSignalCount; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, kernelSignalSetSize);
        }
    }
    const unsigned long noSignals = 0;
    if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, kernelSignalSetSize) != 0) {
        leaveChild(plan);
    }

    // First above 2, then onto 0, 1 and 2: a null-device descriptor may itself be 0, 1 or 2 when
    // the service was started with those closed, and must not be overwritten before it is copied.
    int copies[3];
    for (int target = 0; target < 3; ++target) {
        copies[target] = static_cast<int>(::syscall(SYS_fcntl, plan.nullDevice[target], F_DUPFD, 3));
        if (copies[target] < 0) {
            leaveChild(plan);
        }
    }
    for (int target = 0; target < 3; ++target) {
        // The copies lack close-on-exec, and dup3 onto 0-2 gives descriptors without it.
        if (::syscall(SYS_dup3, copies[target], target, 0) < 0) {
            leaveChild(plan);
        }
    }
    // Everything the service opens is close-on-exec; this also covers descriptors that a
    // library opens without it (libcurl's resolver pair, a CA file being read).
    closeFromThree(plan);

    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    leaveChild(plan);
}

// vfork rather than posix_spawn: the child borrows this thread's stack instead of a stack mapped
// and unmapped for every start, and in a process of a thousand threads the unmapping (with its
// flush of every core's address translations) cost more than the start itself.
__attribute__((noinline)) pid_t startChild(const ChildPlan& plan) {
    pid_t pid = ::vfork();
    if (pid == 0) {
        runChild(plan);
    }
    return pid;
}

// Starts the program; the null-device descriptors live only until it has started or failed to.
std::variant<pid_t, Error> startProgram(const std::string& path, const std::string& name,
                                        const std::vector<std::string>& args) {
    UniqueFd nullDevice[3];
    const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        auto opened = openNullDevice(flags[target]);
        if (auto* err = std::get_if<Error>(&opened)) {
            return *err;
        }
        nullDevice[target] = std::move(std::get<UniqueFd>(opened));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int failure = 0;
    const ChildPlan plan{path.c_str(), argv.data(), ::environ,
                         {nullDevice[0].get(), nullDevice[1].get(), nullDevice[2].get()}, &failure};

    // No handler of ours may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = startChild(plan);
    const int startError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (pid < 0) {
        return systemError("vfork", startError);
    }
    if (failure != 0) {
        // The child has already ended with status 127; only its reason is ours to report.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return systemError("exec " + path, failure);
    }
    return pid;
}

// Blocks until the child has ended and tells how it ended.
MaybeError reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return systemError("waitpid", errno);
        }
    }
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return std::nullopt;
        }
        return makeError("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return makeError("signal " + std::to_string(WTERMSIG(status)));
    }
    return makeError("wait status " + std::to_string(status));
}

UniqueFd openPidFd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    // The kernel makes a pidfd close-on-exec by itself.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return UniqueFd();
#endif
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// True when the child ended before the deadline; it is then still to be reaped.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
    // Still our unreaped child, so the number cannot have been reused yet.
    UniqueFd pidFd = openPidFd(pid);
    if (pidFd.valid()) {
        for (;;) {
            pollfd entry{pidFd.get(), POLLIN, 0};
            int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
            if (rc > 0) {
                return true;
            }
            if (rc < 0 && errno != EINTR) {
                break;  // cannot happen on a valid pidfd; watch it the slow way below
            }
            if (rc == 0 && Clock::now() >= deadline) {
                return false;
            }
        }
    }
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child for reap().
        int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc == 0 && info.si_pid == pid) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return true;  // not ours to wait for any more; reap() reports it
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(waitPollPause, deadline - Clock::now()));
    }
}

}  // namespace

MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto started = startProgram(path, name, args);
    if (auto* err = std::get_if<Error>(&started)) {
        return *err;
    }
    pid_t pid = std::get<pid_t>(started);
    if (!endsBefore(pid, deadline)) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return makeError("still running after " + std::to_string(limit.count()) + " ms");
    }
    return reap(pid);
}

}  // namespace pftables
