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
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <thread>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

// Only used where the kernel has no pidfd_open.
constexpr auto waitPollPause = std::chrono::milliseconds(10);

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
    int imageFd;   // when 0 or more, the program to run is this descriptor's file, not `path`
    int* failure;  // where the child leaves the errno of the step that failed
    std::uint64_t resetSignals;
    int niceness;  // set in the child; keepNiceness for the caller's own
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

// A system call that returns minus the errno instead of setting errno: a child that runs beside
// us in our memory (see startChildInSlot) must not write our thread's errno.
CHILD_CODE __attribute__((always_inline)) inline long childCall(long number, long a = 0, long b = 0, long c = 0,
                                                                   long d = 0, long e = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#else
    long result = ::syscall(number, a, b, c, d, e);
    return result < 0 ? -errno : result;
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)
// The child never touches errno, so the starter need not be suspended while it runs.
constexpr bool childLeavesErrnoAlone = true;
#else
constexpr bool childLeavesErrnoAlone = false;
#endif

template <class T>
CHILD_CODE __attribute__((always_inline)) inline long arg(T value) {
    return (long)value;  // NOLINT: pointers and numbers alike, as the kernel takes them
}

[[noreturn]] CHILD_CODE void leaveChild(const ChildPlan& plan, long result) {
    *plan.failure = static_cast<int>(-result);
    childCall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Closes the descriptors from `first` to `last`, in a table that is the child's own by now.
CHILD_CODE void closeRange(const ChildPlan& plan, unsigned first, unsigned last) {
    if (first > last) {
        return;
    }
    long rc = -ENOSYS;
#ifdef SYS_close_range
    rc = childCall(SYS_close_range, first, last, 0);
#endif
    if (rc == 0) {
        return;
    }
    // Kernels before close_range: one by one, up to the limit.
    rlimit limit{};
    if ((rc = childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, arg(&limit))) != 0) {
        leaveChild(plan, rc);
    }
    rlim_t end = limit.rlim_cur < INT_MAX ? limit.rlim_cur : INT_MAX;  // not std::min: instrumented
    if (last < end) {
        end = last + 1;
    }
    for (rlim_t fd = first; fd < end; ++fd) {
        childCall(SYS_close, static_cast<long>(fd));
    }
}

// Moves the kept descriptor to 3, without close-on-exec; 3 is free unless it is the kept one.
CHILD_CODE void handDownAsThree(const ChildPlan& plan) {
    long rc;
    if (plan.keepFd == 3) {
        if ((rc = childCall(SYS_fcntl, 3, F_SETFD, 0)) != 0) {
            leaveChild(plan, rc);
        }
    } else if ((rc = childCall(SYS_dup3, plan.keepFd, 3, 0)) != 3 || (rc = childCall(SYS_close, plan.keepFd)) != 0) {
        leaveChild(plan, rc < 0 ? rc : -EBADF);
    }
}

// Leaves the child a descriptor table of its own that holds at most 0, 1 and 2 (and the kept
// descriptor, as 3). The child may still share the service's table; asking close_range to unshare
// it copies only those below the range, however many sockets the service has open.
CHILD_CODE void keepOnlyStandardDescriptors(const ChildPlan& plan) {
    const unsigned first = plan.keepFd >= 3 ? static_cast<unsigned>(plan.keepFd) + 1 : 3u;
    long rc = -ENOSYS;
#ifdef SYS_close_range
    rc = childCall(SYS_close_range, first, ~0u, closeRangeUnshare);
#endif
    if (rc != 0) {
        // Kernels before close_range: a private copy first.
        if ((rc = childCall(SYS_unshare, CLONE_FILES)) != 0) {
            leaveChild(plan, rc);
        }
        closeRange(plan, first, ~0u);
    }
    if (plan.keepFd < 3) {
        return;
    }
    // The table is the child's own by now: the numbers between 3 and the kept one can go.
    for (int fd = 3; fd < plan.keepFd; ++fd) {
        childCall(SYS_close, fd);
    }
    handDownAsThree(plan);
}

// As keepOnlyStandardDescriptors, but the program's own descriptor stays open too, wherever it
// is, until execve closes it. Only for the rare start of a program held in memory, so the whole
// table is copied first. Returns the program's descriptor, which may have moved.
CHILD_CODE int keepStandardDescriptorsAndImage(const ChildPlan& plan) {
    long rc;
    if ((rc = childCall(SYS_unshare, CLONE_FILES)) != 0) {
        leaveChild(plan, rc);
    }
    int image = plan.imageFd;
    // Everything from 3 on but the one or two kept, whatever their order (not std::min and
    // std::max: instrumented).
    const auto lowest = static_cast<unsigned>(plan.keepFd >= 3 && plan.keepFd < image ? plan.keepFd : image);
    const auto highest = static_cast<unsigned>(plan.keepFd > image ? plan.keepFd : image);
    closeRange(plan, 3, lowest - 1);
    closeRange(plan, lowest + 1, highest - 1);
    closeRange(plan, highest + 1, ~0u);
    if (plan.keepFd < 3) {
        return image;
    }
    if (image == 3) {
        // Out of the kept descriptor's way, still close-on-exec.
        long moved = childCall(SYS_fcntl, 3, F_DUPFD_CLOEXEC, 4);
        if (moved < 0) {
            leaveChild(plan, moved);
        }
        childCall(SYS_close, 3);
        image = static_cast<int>(moved);
    }
    handDownAsThree(plan);
    return image;
}

[[noreturn]] CHILD_CODE __attribute__((noinline)) void runChild(const ChildPlan& plan) {
    // Every signal back to its default while all are still blocked (the parent blocked them
    // before the child was made), then none blocked: from here on a signal meets its default
    // action, never one of the service's handlers, and nothing ignored or blocked carries over
    // into the program.
    const KernelSignalAction byDefault{};
    for (int sig = 1; sig <= kernelSignalCount; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP && (plan.resetSignals >> (sig - 1) & 1) != 0) {
            childCall(SYS_rt_sigaction, sig, arg(&byDefault), 0, kernelSignalSetSize);
        }
    }
    if (plan.niceness != keepNiceness) {
        if (long rc = childCall(SYS_setpriority, PRIO_PROCESS, 0, plan.niceness); rc != 0) {
            leaveChild(plan, rc);
        }
    }
    const unsigned long noSignals = 0;
    if (long rc = childCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&noSignals), 0, kernelSignalSetSize); rc != 0) {
        leaveChild(plan, rc);
    }

    // Everything the service opens is close-on-exec; closing all above 2 also covers
    // descriptors that a library opens without it (libcurl's resolver pair, a CA file).
    const int image = plan.imageFd >= 0 ? keepStandardDescriptorsAndImage(plan) : -1;
    if (image < 0) {
        keepOnlyStandardDescriptors(plan);
    }

    // The null device, opened separately for each of 0, 1 and 2, in the child's own table, so
    // the service never holds it. Every number below `target` is taken by then, so an open
    // lands on `target` itself or above it.
    const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        long fd = childCall(SYS_openat, AT_FDCWD, arg("/dev/null"), flags[target], 0);
        if (fd < 0) {
            leaveChild(plan, fd);
        }
        if (fd != target) {
            if (long rc = childCall(SYS_dup3, fd, target, 0); rc < 0) {
                leaveChild(plan, rc);
            }
            childCall(SYS_close, fd);
        }
    }

    // A program held in memory runs from its descriptor itself, which needs no file system path.
    long rc = image >= 0 ? childCall(SYS_execveat, image, arg(""), arg(plan.argv), arg(plan.envp), AT_EMPTY_PATH)
                         : childCall(SYS_execve, arg(plan.path), arg(plan.argv), arg(plan.envp));
    leaveChild(plan, rc);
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

// Makes the child with every signal blocked: no handler of ours may run in it while it shares
// our memory. Returns the pid, or minus the errno of clone.
template <class Clone>
pid_t cloneWithSignalsBlocked(Clone clone) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = clone();
    const int startError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid < 0 ? -startError : pid;
}

}  // namespace

namespace {

pid_t startPlanned(const ChildPlan& plan, const int& failure) {
    pid_t pid = cloneWithSignalsBlocked([&plan] { return cloneOnLentStack(plan); });
    if (pid < 0) {
        return pid;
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

}  // namespace

pid_t startChild(const char* path, char* const* argv, char* const* envp, int keepFd, std::uint64_t resetSignals) {
    int failure = 0;
    return startPlanned(ChildPlan{path, argv, envp, keepFd, -1, &failure, resetSignals, keepNiceness}, failure);
}

pid_t startChildFromImage(int imageFd, char* const* argv, char* const* envp, int keepFd) {
    int failure = 0;
    return startPlanned(ChildPlan{"", argv, envp, keepFd, imageFd, &failure, allSignals, keepNiceness}, failure);
}

pid_t startChildInSlot(ChildSlot& slot, char* const* envp, std::uint64_t resetSignals, int niceness) {
    slot.failure = 0;
    if (!slot.stack) {
        slot.stack = std::make_unique_for_overwrite<unsigned char[]>(childStackSize);
    }
    static_assert(sizeof(ChildPlan) <= sizeof slot.plan && std::is_trivially_destructible_v<ChildPlan>);
    auto* plan = new (slot.plan)
        ChildPlan{slot.strings[0], slot.strings.data() + 1, envp, -1, -1, &slot.failure, resetSignals, niceness};
    // The top of the block, kept to the 16 bytes that a call expects of its stack.
    auto top = reinterpret_cast<std::uintptr_t>(slot.stack.get() + childStackSize) & ~std::uintptr_t{63};
    const int flags = CLONE_VM | CLONE_FILES | SIGCHLD | (childLeavesErrnoAlone ? 0 : CLONE_VFORK);
    // No need to block signals around it: with no handler of ours, a signal that reaches the
    // child before its execve meets an action that the program would have met too.
    pid_t pid = cloneChild(childEntry, reinterpret_cast<void*>(top), flags, plan);
    return pid < 0 ? -errno : pid;
}

std::uint64_t signalsNotAtDefault() {
    std::uint64_t found = 0;
    // Asked of the kernel itself, past any runtime that keeps handlers of its own out of view.
    for (int sig = 1; sig <= kernelSignalCount; ++sig) {
        KernelSignalAction action{};
        if (::syscall(SYS_rt_sigaction, sig, nullptr, &action, kernelSignalSetSize) != 0 || action.handler != SIG_DFL) {
            found |= std::uint64_t{1} << (sig - 1);
        }
    }
    return found;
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
base::Result<pid_t> startProgram(const std::string& path, const std::string& name,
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
        return base::systemError("start " + path, -pid);
    }
    return pid;
}

// Blocks until the child has ended and tells how it ended.
base::MaybeError reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return base::systemError("waitpid", errno);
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
    if (!started) {
        return started.error();
    }
    pid_t pid = *started;
    if (!endsBefore(pid, deadline)) {
        ::kill(pid, SIGKILL);
        reap(pid);
        return base::makeError("still running after " + std::to_string(limit.count()) + " ms");
    }
    return reap(pid);
}

}  // namespace pftables
