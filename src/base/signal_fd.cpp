/*
 * Turns a signal into something to read: the same one-signal set is blocked in the calling thread
 * and given to a signalfd, which the drain then empties.
 */
#include "base/signal_fd.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace base {

namespace {

sigset_t setOf(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    return set;
}

}  // namespace

UniqueFd openSignalFd(int signal) {
    const sigset_t set = setOf(signal);
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

void blockSignal(int signal) {
    const sigset_t set = setOf(signal);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::size_t drainSignalFd(int fd) {
    signalfd_siginfo info{};
    std::size_t read = 0;
    // Ends at the first failed read, EAGAIN once nothing waits; a blocking descriptor would hang
    // here instead.
    while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        ++read;
    }
    return read;
}

}  // namespace base
