#include "child_reaper.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

base::MaybeError ChildReaper::prepare() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &child, nullptr);
    fd_.reset(::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK));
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
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    int status = 0;
    for (pid_t pid = ::waitpid(-1, &status, WNOHANG); pid > 0; pid = ::waitpid(-1, &status, WNOHANG)) {
        if (pid == runner_.pid()) {
            runner_.reaped(status);
        }
    }
}
