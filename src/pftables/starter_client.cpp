#include "pftables/starter_client.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "pftables/starter_image.h"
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
// How long a new starter may take to say that it is ready.
constexpr int readyWaitMs = 10000;

struct Link {
    base::UniqueFd control;
    pid_t pid = -1;
    std::atomic<bool> controlTaken{false};  // by the first thread with a command for this starter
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

base::Result<std::shared_ptr<Link>> makeStarter() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return base::systemError("socketpair", errno);
    }
    auto made = std::make_shared<Link>();
    made->control.reset(fds[0]);
    base::UniqueFd theirs(fds[1]);
    auto image = starterImage();
    if (!image) {
        return image.error();
    }
    char* argv[] = {const_cast<char*>(starterName), nullptr};
    pid_t pid = startChildFromImage(*image, argv, ::environ, theirs.get());
    if (pid < 0) {
        return base::systemError("execveat", -pid);
    }
    made->pid = pid;
    // Published only once it is ready: until then it is a program still being loaded.
    pollfd entry{made->control.get(), POLLIN, 0};
    char ready = 0;
    int rc;
    while ((rc = ::poll(&entry, 1, readyWaitMs)) < 0 && errno == EINTR) {
    }
    if (rc <= 0 || ::recv(made->control.get(), &ready, 1, MSG_DONTWAIT) != 1 || ready != starterReady) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return base::makeError("the pfctl starter did not come up");
    }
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

// The reason the last attempt to make a starter failed; empty once one was made. Used by
// startStarter and then only by the watcher, never at once.
std::string lastFailure;

// Logs a failure to make a starter unless the attempt before failed the same way: a reason that
// does not go away (the system forbids executable memory files) is said once, not every minute.
void noteFailure(const base::Error& why) {
    if (why.message != lastFailure) {
        base::logLine("Unable to start the pfctl starter:", why);
        lastFailure = why.message;
    }
}

// Replaces the starter whenever it ends. Meanwhile commands start from the service itself.
void* watchStarter(void*) {
    auto pause = std::chrono::duration_cast<Clock::duration>(firstPause);
    for (;;) {
        std::shared_ptr<Link> current = link();
        if (!current) {
            auto made = makeStarter();
            if (!made) {
                noteFailure(made.error());
                std::this_thread::sleep_for(pause);
                pause = std::min<Clock::duration>(pause * 2, longestPause);
                continue;
            }
            pause = firstPause;
            lastFailure.clear();
            setLink(std::move(made).value());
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

// A supervisor's way to the starter of the moment: the starter's own socket, for the first
// thread that asks, or a socketpair of its own, handed to the starter with its first request.
// One command at a time per thread, so an answer on it can only be the one awaited.
struct Connection {
    std::shared_ptr<Link> link;  // the starter it leads to; null for none yet
    int fd = -1;                 // link->control, or owned
    base::UniqueFd owned;
    std::int64_t timeoutMs = -1;  // the receive timeout set on it
};
thread_local Connection connection;

void dropConnection() {
    if (connection.link && connection.fd == connection.link->control.get()) {
        // Not ours to close: shutting it down tells the starter, and the watcher, that the
        // starter is of no use any more, and the watcher makes a new one.
        ::shutdown(connection.fd, SHUT_RDWR);
    }
    connection = Connection{};
}

enum class Sent { yes, starterGone, failed };

// One request, with `attach` (-1 for none) as the caller's new connection.
Sent sendRequest(int fd, const std::string& request, int attach, Clock::time_point deadline, base::Error& why) {
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    iovec part{const_cast<char*>(request.data()), request.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (attach >= 0) {
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &attach, sizeof attach);
    }
    for (;;) {
        if (::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            return Sent::yes;
        }
        if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
            return Sent::starterGone;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            why = base::systemError("send to the pfctl starter", errno);
            return Sent::failed;
        }
        if (errno != EINTR) {
            // The starter's queue is full: wait for room, but not past the command's own time.
            pollfd entry{fd, POLLOUT, 0};
            int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
            if (rc == 0) {
                why = base::makeError("the pfctl starter took no request in time");
                return Sent::failed;
            }
        }
    }
}

enum class Received { answer, starterEnded, noAnswer, failed };

// Waits for the one answer; the connection's receive timeout is the usual bound, so that a
// command costs one call here, and a poll takes over only after an interruption.
Received receiveAnswer(int fd, std::int64_t& timeoutMs, std::int64_t wantedMs, Clock::time_point deadline,
                       Outcome& outcome, base::Error& why) {
    if (timeoutMs != wantedMs) {
        timeval limit{static_cast<time_t>(wantedMs / 1000), static_cast<suseconds_t>(wantedMs % 1000 * 1000)};
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) {
            why = base::systemError("setsockopt", errno);
            return Received::failed;
        }
        timeoutMs = wantedMs;
    }
    int flags = 0;
    for (;;) {
        ssize_t n = ::recv(fd, &outcome, sizeof outcome, flags);
        if (n == static_cast<ssize_t>(sizeof outcome)) {
            return Received::answer;
        }
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return Received::starterEnded;
        }
        if (errno != EINTR && flags == 0) {
            return Received::noAnswer;  // the receive timeout ran out
        }
        pollfd entry{fd, POLLIN, 0};
        int rc = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (rc == 0) {
            return Received::noAnswer;
        }
        if (rc < 0 && errno != EINTR) {
            why = base::systemError("poll", errno);
            return Received::failed;
        }
        flags = MSG_DONTWAIT;
    }
}

// How a connection stands after a request: `gone` when the starter had gone before the request
// could be sent, `answered` when the answer came (so that none is still due on it).
struct Exchange {
    bool gone = false;
    bool answered = false;
};

// One command on the caller's connection `answerFd`; `sendFd` differs from it when the connection
// is new (`attach` is then its other end, handed to the starter with the request).
base::MaybeError exchange(int sendFd, base::UniqueFd& attach, const std::string& path, const std::string& name,
                          const std::vector<std::string>& args, std::chrono::milliseconds limit, Exchange& state,
                          int answerFd, std::int64_t& timeoutMs) {
    state = Exchange{};
    std::string request = encodeRequest(limit, path, name, args);
    if (request.size() > maxRequestSize) {
        state.answered = !attach.valid();  // nothing sent: an existing connection is as it was
        return base::makeError("command longer than the pfctl starter takes");
    }
    const Clock::time_point deadline = Clock::now() + limit + answerMargin;
    const std::int64_t waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(limit + answerMargin).count();
    base::Error why;
    switch (sendRequest(sendFd, request, attach.get(), deadline, why)) {
        case Sent::yes:
            break;
        case Sent::starterGone:
            state.gone = true;
            return base::makeError("the pfctl starter has gone");
        case Sent::failed:
            state.answered = !attach.valid();
            return why;
    }
    // From here the starter holds the only other end: it closes when the starter ends.
    attach.reset();
    Outcome outcome;
    switch (receiveAnswer(answerFd, timeoutMs, std::max<std::int64_t>(waitMs, 1), deadline, outcome, why)) {
        case Received::answer:
            state.answered = true;
            return describeOutcome(outcome, limit.count());
        case Received::starterEnded:
            return base::makeError("the pfctl starter ended during the command");
        case Received::noAnswer:
            // Closing our end tells the starter to end the command.
            return base::makeError("no answer from the pfctl starter");
        case Received::failed:
            break;
    }
    return why;
}

}  // namespace

void startStarter() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto made = makeStarter();
        if (!made) {
            noteFailure(made.error());
        } else {
            setLink(std::move(made).value());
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
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        return base::systemError("socketpair", errno);
    }
    base::UniqueFd mine(fds[0]);
    base::UniqueFd theirs(fds[1]);
    std::int64_t timeoutMs = -1;
    Exchange state;
    base::MaybeError result = exchange(control, theirs, path, name, args, limit, state, mine.get(), timeoutMs);
    gone = state.gone;
    return result;
}

base::MaybeError runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    std::shared_ptr<Link> current = link();
    if (!current) {
        return runProgram(path, name, args, limit);
    }
    if (connection.link != current) {
        // Made anew for each starter.
        connection = Connection{};
        connection.link = current;
        if (!current->controlTaken.exchange(true)) {
            connection.fd = current->control.get();
        }
    }
    Exchange state;
    base::MaybeError result;
    if (connection.fd >= 0) {
        base::UniqueFd none;
        result = exchange(connection.fd, none, path, name, args, limit, state, connection.fd, connection.timeoutMs);
    } else {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            return base::systemError("socketpair", errno);
        }
        base::UniqueFd mine(fds[0]);
        base::UniqueFd theirs(fds[1]);
        result = exchange(current->control.get(), theirs, path, name, args, limit, state, mine.get(),
                          connection.timeoutMs);
        connection.owned = std::move(mine);
        connection.fd = connection.owned.get();
    }
    if (state.gone) {
        // Never started: the watcher is replacing the starter, and this command need not wait.
        connection = Connection{};
        return runProgram(path, name, args, limit);
    }
    if (!state.answered) {
        // An answer may still come on it, and would be taken for the next command's.
        dropConnection();
    }
    return result;
}

}  // namespace pftables
