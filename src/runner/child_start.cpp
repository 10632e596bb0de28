#include "runner/child_start.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace runner {

namespace {

// The child runs on the slot's memory and must not touch a sanitizer's bookkeeping of the
// thread that started it, so none of its code is instrumented.
#define CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

// Everything the child needs, prepared before it exists. Until execve the child runs in the
// service's memory, so it makes system calls and nothing else: no allocation, no lock, no
// library state, not even errno.
struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    int* failure;                   // where the child leaves the errno of the step that failed
    const rlimit* descriptorLimit;  // the service's starting open-files limit, or nullptr
};

// The open-files limit the service was started with: its own is raised for its sockets, which a
// command must not inherit.
rlimit startingLimit{};
bool startingLimitKept = false;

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
constexpr size_t childStackSize = size_t{16} * 1024;

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the child's system calls are written for x86-64 and arm64"
#endif

// A system call that returns minus the errno instead of setting errno: the child runs beside
// the loop in its memory and must not write the loop's errno.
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
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#endif
}

template <class T>
CHILD_CODE __attribute__((always_inline)) inline long arg(T value) {
    return (long)value;  // NOLINT: pointers and numbers alike, as the kernel takes them
}

[[noreturn]] CHILD_CODE void leaveChild(const ChildPlan& plan, long result) {
    *plan.failure = static_cast<int>(-result);
    childCall(SYS_exit_group, 127);
    __builtin_unreachable();
}

[[noreturn]] CHILD_CODE __attribute__((noinline)) void runChild(const ChildPlan& plan) {
    // Should the loop's thread end before the command, the command ends with it.
    childCall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    // Every signal back to its default action, then none blocked: nothing ignored or blocked by
    // the service (SIGINT is, while its signalfd waits for it) carries over into the program.
    const KernelSignalAction byDefault{};
    for (int sig = 1; sig <= kernelSignalCount; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            childCall(SYS_rt_sigaction, sig, arg(&byDefault), 0, kernelSignalSetSize);
        }
    }
    if (plan.descriptorLimit != nullptr) {
        if (long rc = childCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(plan.descriptorLimit), 0); rc != 0) {
            leaveChild(plan, rc);
        }
    }
    const unsigned long noSignals = 0;
    if (long rc = childCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&noSignals), 0, kernelSignalSetSize); rc != 0) {
        leaveChild(plan, rc);
    }
    // A descriptor table of the child's own that holds only 0, 1 and 2. Everything the service
    // opens is close-on-exec; closing all above 2 also covers what a library opens without it.
    // Asking close_range to unshare copies only those below the range, however many sockets the
    // service has open.
    if (long rc = childCall(SYS_close_range, 3, ~0u, closeRangeUnshare); rc != 0) {
        leaveChild(plan, rc);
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
    leaveChild(plan, childCall(SYS_execve, arg(plan.path), arg(plan.argv), arg(plan.envp)));
}

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER 1
#endif
#endif

int cloneChild(int (*entry)(void*), void* stackTop, int flags, void* argument) {
#ifdef THREAD_SANITIZER
    // The thread sanitizer takes every clone for a fork and marks the memory, which this child
    // shares, as a forked child's; the C library's own clone is reached past it.
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const Clone libcClone = [] {
        void* libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* found = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
        return found != nullptr ? reinterpret_cast<Clone>(found) : &::clone;
    }();
    return libcClone(entry, stackTop, flags, argument);
#else
    return ::clone(entry, stackTop, flags, argument);
#endif
}

CHILD_CODE int childEntry(void* plan) { runChild(*static_cast<const ChildPlan*>(plan)); }

}  // namespace

void ChildSlot::set(const std::string& path, const std::string& name, const std::vector<std::string>& args) {
    bytes.clear();
    std::vector<size_t> offsets;
    auto append = [&](const std::string& text) {
        offsets.push_back(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back('\0');
    };
    append(path);
    append(name);
    for (const auto& a : args) {
        append(a);
    }
    strings.clear();
    for (size_t offset : offsets) {
        strings.push_back(bytes.data() + offset);
    }
    strings.push_back(nullptr);
}

pid_t startChild(ChildSlot& slot, char* const* envp) {
    slot.failure = 0;
    if (!slot.stack) {
        slot.stack = std::make_unique_for_overwrite<unsigned char[]>(childStackSize);
    }
    static_assert(sizeof(ChildPlan) <= sizeof slot.plan && std::is_trivially_destructible_v<ChildPlan>);
    auto* plan = new (slot.plan) ChildPlan{slot.strings[0], slot.strings.data() + 1, envp, &slot.failure,
                                           startingLimitKept ? &startingLimit : nullptr};
    // The top of the block, kept to the alignment that a call expects of its stack.
    auto* top = slot.stack.get() + childStackSize;
    top -= reinterpret_cast<std::uintptr_t>(top) & 63;
    // Not CLONE_VFORK: the loop goes on while the child execs. Not posix_spawn: it would hold the
    // loop for the whole exec (see bench/RESULTS.md).
    pid_t pid = cloneChild(childEntry, top, CLONE_VM | CLONE_FILES | SIGCHLD, plan);
    return pid < 0 ? -errno : pid;
}

void keepStartingDescriptorLimit() { startingLimitKept = ::getrlimit(RLIMIT_NOFILE, &startingLimit) == 0; }

}  // namespace runner
