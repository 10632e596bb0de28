#include "pftables/starter_client.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "pftables/starter_protocol.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

// The starter kills a command at its limit and answers at once; this much more is only waited
// for a starter that has stopped answering.
constexpr auto answerMargin = std::chrono::seconds(5);
// Pauses between attempts to make a starter while none can be made.
constexpr auto firstPause = std::chrono::seconds(1);
constexpr auto longestPause = std::chrono::seconds(60);
// How long an ended starter may take to become reapable after its socket closed.
constexpr int endingWaitMs = 500;
constexpr size_t watcherStackSize = 64 * 1024;

// The service's own program, whatever name or path it was started under.
const char starterProgram[] = "/proc/self/exe";

struct Link {
    base::UniqueFd control;
    pid_t pid = -1;
};

std::mutex linkMutex;
std::shared_ptr<Link> currentLink;  // null while there is no starter

std::shared_ptr<Link> link() {
    std::lock_guard lock(linkMutex);
    return currentLink;
}

void setLink(std::shared_ptr<Link> next) {
    std::lock_guard lock(linkMutex);
    currentLink = std::move(next);
}

base::Error systemError(const std::string& what, int number) { return base::makeError(what + ": " + base::errnoText(number)); }

std::variant<std::shared_ptr<Link>, base::Error> makeStarter() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return systemError("socketpair", errno);
    }
    auto made = std::make_shared<Link>();
    made->control.reset(fds[0]);
    base::UniqueFd theirs(fds[1]);
    char* argv[] = {const_cast<char*>(starterName), nullptr};
    pid_t pid = startChild(starterProgram, argv, ::environ, theirs.get());
    if (pid < 0) {
        return systemError(std::string("start ") + starterProgram, -pid);
    }
    made->pid = pid;
    return made;
}

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Waits for the ended starter and tells why it ended; one that lives on without its socket is
// of no use any more and is killed.
std::string endStarter(const Link& ended) {
    int status = 0;
    bool reaped = false;
#ifdef SYS_pidfd_open
    base::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, ended.pid, 0)));
    if (pidFd.valid()) {
        pollfd entry{pidFd.get(), POLLIN, 0};
        while (::poll(&entry, 1, endingWaitMs) < 0 && errno == EINTR) {
        }
    }
#else
    ::usleep(endingWaitMs * 1000);
#endif
    reaped = ::waitpid(ended.pid, &status, WNOHANG) == ended.pid;
    std::string reason;
    if (reaped) {
        base::MaybeError how = describeWaitStatus(status);
        reason = how ? how->message : "exit status 0";
    } else {
        reason = "its socket closed";
        ::kill(ended.pid, SIGKILL);
        while (::waitpid(ended.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return reason;
}

// Replaces the starter whenever it ends. Meanwhile commands start from the service itself.
void* watchStarter(void*) {
    auto pause = std::chrono::duration_cast<Clock::duration>(firstPause);
    for (;;) {
        std::shared_ptr<Link> current = link();
        if (!current) {
            auto made = makeStarter();
            if (auto* err = std::get_if<base::Error>(&made)) {
                base::logLine("Unable to start the pfctl starter:", *err);
                std::this_thread::sleep_for(pause);
                pause = std::min<Clock::duration>(pause * 2, longestPause);
                continue;
            }
            pause = firstPause;
            setLink(std::get<std::shared_ptr<Link>>(std::move(made)));
            continue;
        }
        // Only a hang-up or an error can come: the starter writes nothing on this socket.
        pollfd entry{current->control.get(), 0, 0};
        if (::poll(&entry, 1, -1) <= 0) {
            continue;
        }
        setLink(nullptr);
        base::logLine("pfctl starter ended #", endStarter(*current) + ", starting a new one");
    }
    return nullptr;
}

enum class Sent { yes, starterGone, failed };

Sent sendRequest(int control, const std::string& request, int answerFd, Clock::time_point deadline, base::Error& why) {
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    iovec part{const_cast<char*>(request.data()), request.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &answerFd, sizeof answerFd);
    for (;;) {
        if (::sendmsg(control, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return Sent::yes;
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            return Sent::starterGone;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = systemError("send to the pfctl starter", errno);
            return Sent::failed;
        }
        if (errno != EINTR) {
            // The starter's queue is full: wait for room, but not past the command's own time.
            pollfd entry{control, POLLOUT, 0};
            int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
            if (rc == 0) {
                why = base::makeError("the pfctl starter took no request in time");
                return Sent::failed;
            }
        }
    }
}

}  // namespace

void startStarter() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto made = makeStarter();
        if (auto* err = std::get_if<base::Error>(&made)) {
            base::logLine("Unable to start the pfctl starter:", *err);
        } else {
            setLink(std::get<std::shared_ptr<Link>>(std::move(made)));
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, watcherStackSize);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (int rc = ::pthread_create(&thread, &attr, watchStarter, nullptr); rc != 0) {
            // Without the watcher an ended starter is not replaced; its commands then start from
            // the service itself.
            base::logLine("Unable to start the pfctl starter's watcher:", base::Error{base::errnoText(rc)});
        }
        pthread_attr_destroy(&attr);
    });
}

pid_t starterPid() {
    std::shared_ptr<Link> current = link();
    return current ? current->pid : 0;
}

base::MaybeError runOnStarterSocket(int control, const std::string& path, const std::string& name,
                              const std::vector<std::string>& args, std::chrono::milliseconds limit, bool& gone) {
    gone = false;
    std::string request = encodeRequest(limit, path, name, args);
    if (request.size() > maxRequestSize) {
        return base::makeError("command longer than the pfctl starter takes");
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return systemError("socketpair", errno);
    }
    base::UniqueFd mine(fds[0]);
    base::UniqueFd theirs(fds[1]);
    const Clock::time_point deadline = Clock::now() + limit + answerMargin;
    base::Error why;
    switch (sendRequest(control, request, theirs.get(), deadline, why)) {
        case Sent::yes:
            break;
        case Sent::starterGone:
            gone = true;
            return base::makeError("the pfctl starter has gone");
        case Sent::failed:
            return why;
    }
    // From here the starter holds the only other end: it closes when the starter ends.
    theirs.reset();

    for (;;) {
        pollfd entry{mine.get(), POLLIN, 0};
        int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (rc > 0) {
            break;
        }
        if (rc == 0) {
            // Closing our end tells the starter to end the command.
            return base::makeError("no answer from the pfctl starter");
        }
        if (errno != EINTR) {
            return systemError("poll", errno);
        }
    }
    Outcome outcome;
    ssize_t n = ::recv(mine.get(), &outcome, sizeof outcome, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(sizeof outcome)) {
        return base::makeError("the pfctl starter ended during the command");
    }
    return describeOutcome(outcome, limit.count());
}

base::MaybeError runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    std::shared_ptr<Link> current = link();
    if (!current) {
        return runProgram(path, name, args, limit);
    }
    bool gone = false;
    base::MaybeError result = runOnStarterSocket(current->control.get(), path, name, args, limit, gone);
    if (gone) {
        // Never started: the watcher is replacing the starter, and this command need not wait.
        return runProgram(path, name, args, limit);
    }
    return result;
}

}  // namespace pftables
