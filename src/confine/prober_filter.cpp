#include "confine/prober_filter.h"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <memory>

#include "base/errno_text.h"

namespace confine {

namespace {

struct FilterFree {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterFree>;

// Calls allowed whatever their arguments. Found by tracing the service and the probe tool through
// every end-to-end test (strace -f), not guessed; each line names who makes them.
constexpr int plainCalls[] = {
    // the loop, its signalfds (SIGINT, SIGCHLD) and the runner's end
    SCMP_SYS(epoll_wait),
    SCMP_SYS(epoll_pwait),
    SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_create1),
    SCMP_SYS(signalfd4),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(wait4),
    SCMP_SYS(waitid),
    // descriptors and files (opened read-only, below)
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(close),
    SCMP_SYS(fcntl),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(lseek),
    SCMP_SYS(getdents64),
    // sockets: probes, the HTTP client, c-ares, the runner's channel, the manager's socket
    SCMP_SYS(connect),
    SCMP_SYS(sendto),
    SCMP_SYS(recvfrom),
    SCMP_SYS(sendmsg),
    SCMP_SYS(recvmsg),
    SCMP_SYS(setsockopt),
    SCMP_SYS(getsockopt),
    SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),
    SCMP_SYS(shutdown),
    SCMP_SYS(poll),
    // memory (malloc, OpenSSL); mappings are checked below
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    // time, randomness, identity; futex for OpenSSL's locks; sysinfo for glibc's qsort
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(getrandom),
    SCMP_SYS(futex),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(uname),
    SCMP_SYS(sysinfo),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

using Compare = std::initializer_list<scmp_arg_cmp>;

// libseccomp's SCMP_An macros are C compound literals; the same comparison in C++.
constexpr scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
    return scmp_arg_cmp{index, op, a, b};
}

base::MaybeError allow(const Filter& filter, int call, Compare compare = {}) {
    int rc = seccomp_rule_add_array(filter.get(), SCMP_ACT_ALLOW, call, static_cast<unsigned>(compare.size()),
                                    compare.begin());
    return rc == 0 ? base::MaybeError{} : base::systemError("seccomp_rule_add", -rc);
}

// The calls whose arguments matter: a socket of another family (netlink, packet), a file opened
// for writing, an executable mapping, a signal to anyone else.
base::MaybeError allowChecked(const Filter& filter, pid_t runner) {
    for (int family : {AF_INET, AF_INET6, AF_UNIX}) {
        if (auto err = allow(filter, SCMP_SYS(socket), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))})) {
            return err;
        }
    }
    constexpr scmp_datum_t writing = O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_TMPFILE;
    if (auto err = allow(filter, SCMP_SYS(openat), {argument(2, SCMP_CMP_MASKED_EQ, writing, O_RDONLY)})) {
        return err;
    }
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        if (auto err = allow(filter, call, {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)})) {
            return err;
        }
    }
    // abort() and raise() signal this process; a runner that closed its channel and lives on is killed.
    const auto self = static_cast<scmp_datum_t>(::getpid());
    if (auto err = allow(filter, SCMP_SYS(tgkill), {argument(0, SCMP_CMP_EQ, self)})) {
        return err;
    }
    if (runner > 0) {
        return allow(filter, SCMP_SYS(kill),
                     {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(runner)), argument(1, SCMP_CMP_EQ, SIGKILL)});
    }
    return std::nullopt;
}

}  // namespace

base::MaybeError loadProberFilter(pid_t runner) {
    // Killed, not refused: a refusal (EPERM) would leave a prober that half works, silently, in
    // whatever path met it; a kill ends it at once, the runner follows, and the manager restarts
    // the unit and logs the signal (SIGSYS).
    Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter) {
        return base::makeError("seccomp_init failed");
    }
    for (int call : plainCalls) {
        if (auto err = allow(filter, call)) {
            return err;
        }
    }
    if (auto err = allowChecked(filter, runner)) {
        return err;
    }
    if (int rc = seccomp_load(filter.get()); rc != 0) {
        return base::systemError("seccomp_load", -rc);
    }
    return std::nullopt;
}

}  // namespace confine
