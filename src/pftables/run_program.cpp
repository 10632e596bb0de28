#include "pftables/run_program.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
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

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

// Only used where the kernel has no pidfd_open.
constexpr auto waitPollPause = std::chrono::milliseconds(10);

base::Error systemError(const std::string& what, int number) { return base::makeError(what + ": " + base::errnoText(number)); }

// The child runs on borrowed memory and must not touch a sanitizer's bookkeeping of the thread
// that it borrows from, so none of its code is instrumented.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Everything the child needs, prepared before it exists. Until execve the child runs on this
// thread's memory, so it makes system calls and nothing else: no allocation, no lock, no
// library state.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int keepFd;    // handed down as descriptor 3; -1 for none
    int* failure;  // where the child leaves the errno of the step that failed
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
constexpr unsigned closeRangeUnshare = 1u << 1;  // CLOSE_RANGE_UNSHARE

[[noreturn]] CHILD_CODE void leaveChild(const ChildPlan& plan) {
    *plan.failure = errno;
    ::syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Leaves the child a descriptor table of its own that holds at most 0, 1 and 2 (and the kept
// descriptor, as 3). The child may still share the service's table; asking close_range to unshare
// it copies only those below the range, however many sockets the service has open.
CHILD_CODE void keepOnlyStandardDescriptors(const ChildPlan& plan) {
    const unsigned first = plan.keepFd >= 3 ? static_cast<unsigned>(plan.keepFd) + 1 : 3u;
    bool closed = false;
#ifdef SYS_close_range
    closed = ::syscall(SYS_close_range, first, ~0u, closeRangeUnshare) == 0;
#endif
    if (!closed) {
        // Kernels before close_range: a private copy first, then every number below the limit.
        rlimit limit{};
        if (::syscall(SYS_unshare, CLONE_FILES) != 0 ||
            ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) != 0) {
            leaveChild(plan);
        }
        const rlim_t end = limit.rlim_cur < INT_MAX ? limit.rlim_cur : INT_MAX;  // not std::min: instrumented
        for (rlim_t fd = first; fd < end; ++fd) {
            ::syscall(SYS_close, static_cast<int>(fd));
        }
    }
    if (plan.keepFd < 3) {
        return;
    }
    // The table is the child's own by now: the numbers between 3 and the kept one can go, and the
    // kept one moves to 3 without close-on-exec.
    for (int fd = 3; fd < plan.keepFd; ++fd) {
        ::syscall(SYS_close, fd);
    }
    if (plan.keepFd == 3) {
        if (::syscall(SYS_fcntl, 3, F_SETFD, 0) != 0) {
            leaveChild(plan);
        }
    } else if (::syscall(SYS_dup3, plan.keepFd, 3, 0) != 3 || ::syscall(SYS_close, plan.keepFd) != 0) {
        leaveChild(plan);
    }
}

[[noreturn]] CHILD_CODE __attribute__((noinline)) void runChild(const ChildPlan& plan) {
    // Every signal back to its default while all are still blocked (the parent blocked them
    // before the child was made), then none blocked: from here on a signal meets its default
    // action, never one of the service's handlers, and nothing ignored or blocked carries over
    // into the program.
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

    // Everything the service opens is close-on-exec; closing all above 2 also covers
    // descriptors that a library opens without it (libcurl's resolver pair, a CA file).
    keepOnlyStandardDescriptors(plan);

    // The null device, opened separately for each of 0, 1 and 2, in the child's own table, so
    // the service never holds it. Every number below `target` is taken by then, so an open
    // lands on `target` itself or above it.
    const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", flags[target], 0));
        if (fd < 0 || (fd != target && ::syscall(SYS_dup3, fd, target, 0) < 0)) {
            leaveChild(plan);
        }
        if (fd != target) {
            ::syscall(SYS_close, fd);
        }
    }

    ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    leaveChild(plan);
}

constexpr size_t childStackSize = 16 * 1024;

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif

int cloneChild(int (*entry)(void*), void* stackTop, int flags, void* arg) {
#ifdef THREAD_SANITIZER
    // The thread sanitizer takes every clone for a fork and marks the memory, which this child
    // shares, as a forked child's; the C library's own clone is reached past it.
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const Clone libcClone = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
        return found != nullptr ? reinterpret_cast<Clone>(found) : &::clone;
    }();
    return libcClone(entry, stackTop, flags, arg);
#else
    return ::clone(entry, stackTop, flags, arg);
#endif
}

CHILD_CODE int childEntry(void* plan) { runChild(*static_cast<const ChildPlan*>(plan)); }

// Not posix_spawn: it maps a fresh stack for every child and copies the whole descriptor table,
// and in a process of thousands of threads and sockets the unmapping (with its flush of every
// core's address translations) and the copy cost more than the start itself. This child runs on
// a stack lent from this frame, which stays untouched while the caller is suspended (CLONE_VFORK),
// and shares the descriptor table until it takes a copy of just 0, 1 and 2.
__attribute__((noinline)) pid_t cloneOnLentStack(const ChildPlan& plan) {
    alignas(64) unsigned char stack[childStackSize];
    return cloneChild(childEntry, stack + sizeof stack, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD,
                      const_cast<ChildPlan*>(&plan));
}

}  // namespace

pid_t startChild(const char* path, char* const* argv, char* const* envp, int keepFd) {
    int failure = 0;
    const ChildPlan plan{path, argv, envp, keepFd, &failure};

    // No handler of ours may run in the child while it shares our memory.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = cloneOnLentStack(plan);
    const int startError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (pid < 0) {
        return -startError;
    }
    if (failure != 0) {
        // The child has already ended with status 127; only its reason is ours to report.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return -failure;
    }
    return pid;
}

base::MaybeError describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) {
            return std::nullopt;
        }
        return base::makeError("exit status " + std::to_string(WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        return base::makeError("signal " + std::to_string(WTERMSIG(status)));
    }
    return base::makeError("wait status " + std::to_string(status));
}

namespace {

// Starts the program.
std::variant<pid_t, base::Error> startProgram(const std::string& path, const std::string& name,
                                        const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = startChild(path.c_str(), argv.data(), ::environ, -1);
    if (pid < 0) {
        return systemError("start " + path, -pid);
    }
    return pid;
}

// Blocks until the child has ended and tells how it ended.
base::MaybeError reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return systemError("waitpid", errno);
        }
    }
    return describeWaitStatus(status);
}

base::UniqueFd openPidFd([[maybe_unused]] pid_t pid) {
#ifdef SYS_pidfd_open
    // The kernel makes a pidfd close-on-exec by itself.
    return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    return base::UniqueFd();
#endif
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// True when the child ended before the deadline; it is then still to be reaped.
bool endsBefore(pid_t pid, Clock::time_point deadline) {
    // Still our unreaped child, so the number cannot have been reused yet.
    base::UniqueFd pidFd = openPidFd(pid);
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

base::MaybeError runProgram(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    auto started = startProgram(path, name, args);
    if (auto* err = std::get_if<base::Error>(&started)) {
        return *err;
    }
    pid_t pid = std::get<pid_t>(started);
    if (!endsBefore(pid, deadline)) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return base::makeError("still running after " + std::to_string(limit.count()) + " ms");
    }
    return reap(pid);
}

}  // namespace pftables
