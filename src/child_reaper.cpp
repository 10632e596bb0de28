/*
 * Reaps ended children from the event loop: SIGCHLD arrives through a signalfd, and each wake
 * empties it, then collects children until none is waiting.
 */
#include "child_reaper.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/signal_fd.h"

base::MaybeError ChildReaper::prepare() {
    base::blockSignal(SIGCHLD);
    fd_ = base::openSignalFd(SIGCHLD);
    if (!fd_.valid()) {
        return base::systemError("signalfd", errno);
    }
    if (auto err = loop::EventLoop::instance().add(fd_.get(), EPOLLIN, this)) {
        return err;
    }
    onEvents(0);  // what ended before SIGCHLD was taken over
    return std::nullopt;
}

void ChildReaper::onEvents(std::uint32_t) {
    // Drained before the waits, so that a child ending during them makes the descriptor readable
    // again. One signal may stand for several children, hence the loop.
    base::drainSignalFd(fd_.get());
    int status = 0;
    for (pid_t pid = ::waitpid(-1, &status, WNOHANG); pid > 0; pid = ::waitpid(-1, &status, WNOHANG)) {
        if (pid == runner_.pid()) {
            runner_.reaped(status);
        }
    }
}
