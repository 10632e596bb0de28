// The pfctl starter: a small single-threaded process that starts every pfctl command for the
// service. It is a program of its own, carried inside the service and started at start-up.
// Starting a program from a process of thousands of threads and sockets costs more the more
// there are; from here it costs the same at any scale. Requests arrive on descriptor 3 and on
// the connections that come with them.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "pftables/run_program.h"
#include "pftables/starter.h"
#include "pftables/starter_protocol.h"

namespace pftables {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int controlFd = 3;
// About ten threads' weight for the scheduler.
constexpr int starterNicenessBoost = 10;
// A limit beyond this is taken as this, so that no deadline overflows.
constexpr std::int64_t longestLimitMs = 24LL * 3600 * 1000;

struct Running {
    pid_t pid;
    int connection;  // where the answer goes; -1 once the caller has gone
    Clock::time_point deadline;
    std::unique_ptr<ChildSlot> slot;  // the child's until it is reaped
    bool killed = false;              // at its limit, or because its caller went
};

std::string readWhole(const char* path) {
    std::string text;
    base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return text;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return text;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

// The processes whose parent is this one.
std::vector<pid_t> ownChildren() {
    std::vector<pid_t> found;
    const std::string self = std::to_string(::getpid());
    const std::string listPath = "/proc/self/task/" + self + "/children";
    if (::access(listPath.c_str(), R_OK) == 0) {
        std::string list = readWhole(listPath.c_str());
        for (const char* at = list.c_str(); *at != '\0';) {
            char* end = nullptr;
            long pid = std::strtol(at, &end, 10);
            if (end == at) {
                break;
            }
            found.push_back(static_cast<pid_t>(pid));
            at = end;
        }
        return found;
    }
    // Kernels without that list: every process's parent, from its stat line.
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return found;
    }
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') {
            continue;
        }
        std::string stat = readWhole(("/proc/" + std::string(entry->d_name) + "/stat").c_str());
        size_t close = stat.rfind(')');  // the name may hold blanks and parentheses
        if (close != std::string::npos && std::strtol(stat.c_str() + close + 3, nullptr, 10) == ::getpid()) {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(dir);
    return found;
}

// Requests come on connections: descriptor 3, and the sockets that callers hand over with their
// first request on it. A request is answered on the connection it came on, or on the one that
// came with it; each caller has one command at a time.
class Starter {
public:
    [[noreturn]] void run();

private:
    void receive(int connection, std::uint32_t events);
    void addConnection(base::UniqueFd fd);
    void closeConnection(int connection);
    void start(size_t size, int connection);
    void reapChildren();
    void finish(Running& command, int status);
    void endLeftovers();
    void killAtDeadlines();
    void serviceGone();
    int millisecondsToNextDeadline() const;
    Running* find(pid_t pid);
    Running* runningFor(int connection);

    base::UniqueFd epoll_;
    base::UniqueFd childEnded_;
    std::vector<base::UniqueFd> connections_;  // those handed over; descriptor 3 is not here
    std::vector<Running> running_;
    std::vector<char> request_ = std::vector<char>(maxRequestSize);
    std::vector<std::unique_ptr<ChildSlot>> freeSlots_;
    std::uint64_t changedSignals_ = 0;
    int childNiceness_ = keepNiceness;
    bool listening_ = true;
    bool sweeping_ = false;
};

void answer(int fd, Outcome outcome) {
    ::send(fd, &outcome, sizeof outcome, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void Starter::run() {
    ::prctl(PR_SET_NAME, "pfctl-starter", 0, 0, 0);
    // Whatever a command leaves behind comes to us when the command ends, so that it can be ended too.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A terminal's ^C and the service manager's stop signal reach every process of the service;
    // the service decides when to stop, and this process ends once the service has gone.
    ::signal(SIGINT, SIG_IGN);
    // One process starts the commands of every group, in bursts when many statuses change at
    // once: where we may, we take a larger share of the processor than one thread of the service
    // would, and hand each command the service's own nice value back.
    errno = 0;
    const int own = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0 && ::setpriority(PRIO_PROCESS, 0, std::max(own - starterNicenessBoost, -20)) == 0) {
        childNiceness_ = own;
    }
    // We were started with every action at its default; only what this process changed needs
    // setting back in a child.
    changedSignals_ = signalsNotAtDefault();
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    childEnded_.reset(::signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK));
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!childEnded_.valid() || !epoll_.valid()) {
        ::_exit(1);  // the service sees the socket close and carries on without us
    }
    for (int fd : {controlFd, childEnded_.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }

    const char ready = starterReady;
    ::send(controlFd, &ready, 1, MSG_NOSIGNAL);

    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 64, millisecondsToNextDeadline());
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == childEnded_.get()) {
                // One read takes every pending one; SIGCHLD does not queue anyway.
                signalfd_siginfo info[16];
                while (::read(childEnded_.get(), info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                }
                reapChildren();
            } else {
                receive(fd, events[i].events);
            }
        }
        killAtDeadlines();
        if (!listening_ && running_.empty() && !sweeping_) {
            ::_exit(0);
        }
    }
}

// One message per call: a caller sends the next request only after the answer, and a message
// left waiting on descriptor 3 wakes the loop again.
void Starter::receive(int connection, std::uint32_t events) {
    if (!listening_) {
        return;
    }
    if (connection != controlFd && (events & (EPOLLHUP | EPOLLERR)) != 0) {
        // The caller has gone: a request it left is not worth a start.
        closeConnection(connection);
        return;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec part{request_.data(), request_.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(connection, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
    }
    base::UniqueFd attached;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (attached.valid() || connection != controlFd) {
                ::close(fd);  // one new connection per request, and only from the service itself
            } else {
                attached.reset(fd);
            }
        }
    }
    if (n <= 0 && !attached.valid()) {
        // The end of the stream, or an error: the caller has gone.
        if (connection == controlFd) {
            serviceGone();
        } else {
            closeConnection(connection);
        }
        return;
    }
    int answerTo = connection;
    if (attached.valid()) {
        answerTo = attached.get();
        addConnection(std::move(attached));
    }
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || runningFor(answerTo) != nullptr) {
        answer(answerTo, Outcome{Outcome::refused, 0});
        return;
    }
    start(static_cast<size_t>(n), answerTo);
}

void Starter::addConnection(base::UniqueFd fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event);
    connections_.push_back(std::move(fd));
}

// A caller that closes its connection gives up its command.
void Starter::closeConnection(int connection) {
    if (Running* command = runningFor(connection)) {
        command->connection = -1;
        if (!command->killed) {
            ::kill(command->pid, SIGKILL);
            command->killed = true;
        }
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection, nullptr);
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [connection](const base::UniqueFd& fd) { return fd.get() == connection; });
    if (it != connections_.end()) {
        *it = std::move(connections_.back());
        connections_.pop_back();
    }
}

void Starter::start(size_t size, int connection) {
    std::unique_ptr<ChildSlot> slot;
    if (freeSlots_.empty()) {
        slot = std::make_unique<ChildSlot>();
    } else {
        slot = std::move(freeSlots_.back());
        freeSlots_.pop_back();
    }
    // The child reads its path and arguments after we have gone on to the next request.
    slot->bytes.assign(request_.data(), request_.data() + size);
    std::int64_t limitMs = 0;
    pid_t pid = -1;
    if (!parseRequest(slot->bytes.data(), size, limitMs, slot->strings)) {
        answer(connection, Outcome{Outcome::refused, 0});
    } else if ((pid = startChildInSlot(*slot, ::environ, changedSignals_, childNiceness_)) < 0) {
        answer(connection, Outcome{Outcome::notStarted, -pid});
    }
    if (pid < 0) {
        freeSlots_.push_back(std::move(slot));
        return;
    }
    running_.push_back(Running{pid, connection,
                               Clock::now() + std::chrono::milliseconds(std::min(limitMs, longestLimitMs)),
                               std::move(slot)});
}

Running* Starter::find(pid_t pid) {
    auto it = std::find_if(running_.begin(), running_.end(), [pid](const Running& r) { return r.pid == pid; });
    return it == running_.end() ? nullptr : &*it;
}

Running* Starter::runningFor(int connection) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [connection](const Running& r) { return r.connection == connection; });
    return it == running_.end() ? nullptr : &*it;
}

void Starter::reapChildren() {
    bool leftoverEnded = false;
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            break;
        }
        if (Running* command = find(pid)) {
            finish(*command, status);
            freeSlots_.push_back(std::move(command->slot));
            *command = std::move(running_.back());
            running_.pop_back();
        } else {
            leftoverEnded = true;  // reaped, so it is no zombie of ours
        }
    }
    // What an ended leftover had started has come to us meanwhile.
    if (sweeping_ && leftoverEnded) {
        endLeftovers();
    }
}

void Starter::finish(Running& command, int status) {
    if (command.killed) {
        // Before the answer: by the time the service logs the failure, all that the command
        // started has been sent its end.
        endLeftovers();
    }
    if (command.connection < 0) {
        return;
    }
    Outcome outcome{Outcome::exited, -1};
    if (command.killed) {
        outcome = Outcome{Outcome::timedOut, 0};
    } else if (command.slot->failure != 0) {
        outcome = Outcome{Outcome::notStarted, command.slot->failure};
    } else if (WIFEXITED(status)) {
        outcome = Outcome{Outcome::exited, WEXITSTATUS(status)};
    } else if (WIFSIGNALED(status)) {
        outcome = Outcome{Outcome::signaled, WTERMSIG(status)};
    }
    answer(command.connection, outcome);
    command.connection = -1;
}

// Kills every child of ours that is not a command still running: after a command is killed, what
// it started comes here, and so does, in turn, what that started, as each one ends.
void Starter::endLeftovers() {
    sweeping_ = false;
    for (pid_t pid : ownChildren()) {
        if (find(pid) == nullptr) {
            ::kill(pid, SIGKILL);
            sweeping_ = true;
        }
    }
}

void Starter::killAtDeadlines() {
    if (running_.empty()) {
        return;
    }
    const auto now = Clock::now();
    for (auto& command : running_) {
        if (!command.killed && now >= command.deadline) {
            ::kill(command.pid, SIGKILL);
            command.killed = true;
        }
    }
}

// Nobody is left to answer: every command is ended, and this process with them.
void Starter::serviceGone() {
    listening_ = false;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, controlFd, nullptr);
    for (auto& fd : connections_) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    }
    connections_.clear();
    for (auto& command : running_) {
        command.connection = -1;
        if (!command.killed) {
            ::kill(command.pid, SIGKILL);
            command.killed = true;
        }
    }
}

int Starter::millisecondsToNextDeadline() const {
    int wait = -1;
    if (running_.empty()) {
        return wait;
    }
    const auto now = Clock::now();
    for (const auto& command : running_) {
        if (command.killed) {
            continue;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(command.deadline - now).count();
        int ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
        wait = wait < 0 ? ms : std::min(wait, ms);
    }
    return wait;
}

}  // namespace

int runStarter(int argc, char** argv) {
    if (argc != 1 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], starterName) != 0) {
        return 2;
    }
    int type = 0;
    socklen_t length = sizeof type;
    if (::getsockopt(controlFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        return 2;
    }
    Starter().run();
}

}  // namespace pftables
