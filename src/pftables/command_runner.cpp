#include "pftables/command_runner.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/errno_text.h"
#include "confine/runner_filter.h"
#include "pftables/capabilities.h"
#include "pftables/command.h"
#include "pftables/leftovers.h"
#include "pftables/program_search.h"
#include "pftables/run_command.h"

namespace pftables {

namespace {

// The runner's first message: whether it is ready, or why not.
struct Greeting {
    std::uint32_t ready = 0;
    char reason[512] = {};
};

// The catalogue crosses the channel as one datagram with its size, then pieces of at most this.
constexpr std::size_t cataloguePiece = std::size_t{32} * 1024;
// Far beyond the catalogue of any configuration that the service reads.
constexpr std::uint64_t largestCatalogue = std::uint64_t{1} << 30;

ssize_t receiveDatagram(int channel, void* into, std::size_t size) {
    ssize_t received = 0;
    do {
        received = ::recv(channel, into, size, MSG_TRUNC);
    } while (received < 0 && errno == EINTR);
    return received;
}

bool sendDatagram(int channel, const void* bytes, std::size_t size) {
    ssize_t sent = 0;
    do {
        sent = ::send(channel, bytes, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// The catalogue that the main process hands over once it has read the configuration.
base::Result<RunnerCatalogue> receiveCatalogue(int channel) {
    std::uint64_t total = 0;
    if (receiveDatagram(channel, &total, sizeof total) != static_cast<ssize_t>(sizeof total) ||
        total > largestCatalogue) {
        return base::makeError("no catalogue came");
    }
    std::string bytes(total, '\0');
    for (std::size_t have = 0; have < total;) {
        const std::size_t piece = std::min<std::size_t>(cataloguePiece, total - have);
        if (receiveDatagram(channel, bytes.data() + have, piece) != static_cast<ssize_t>(piece)) {
            return base::makeError("the catalogue came short");
        }
        have += piece;
    }
    auto catalogue = decodeCatalogue(bytes);
    if (!catalogue) {
        return base::makeError("the catalogue came malformed");
    }
    return std::move(*catalogue);
}

// Runs one allowed request: the search, the checks, the command.
loop::Task<CommandAnswer> carryOut(RunnerRequest request, const RunnerCatalogue& catalogue) {
    const RunnerGroup& group = catalogue[request.group];
    Command command = tableCommand(group.tables[request.table],
                                   operationName(static_cast<Operation>(request.operation)), group.hosts[request.host]);
    // Searched anew for every command, so that a pfctl installed or replaced while we run is used
    // from the next command on. A slow PATH directory holds up this process's loop only: the
    // main process's probes and its SIGINT go on.
    ProgramSearch search = findProgram(programName, std::getenv("PATH"));
    if (search.verdict != ProgramSearch::Verdict::found) {
        // A pfctl reached through a relative PATH entry would depend on our working directory.
        co_return CommandAnswer{request.id, CommandOutcome::notFound, ""};
    }
    command.path = search.path;
    // An argument with a NUL would reach pfctl cut short, as a different command.
    if (holdsNul(command)) {
        co_return CommandAnswer{request.id, CommandOutcome::failed, command.path};
    }
    const bool succeeded = co_await runCommand(command.path, programName, command.args);
    co_return CommandAnswer{request.id, succeeded ? CommandOutcome::succeeded : CommandOutcome::failed,
                            std::move(command.path)};
}

void sendGreeting(int channel, const base::MaybeError& failure) {
    Greeting greeting;
    greeting.ready = failure ? 0 : 1;
    if (failure) {
        std::strncpy(greeting.reason, failure->message.c_str(), sizeof greeting.reason - 1);
    }
    sendDatagram(channel, &greeting, sizeof greeting);
}

// Everything but the channel closed, and the null device on standard input, output and error
// (under systemd, output and error are sockets to the journal): the runner holds no socket but
// its channel, nothing the service opened, and writes nowhere; what goes wrong in it before it
// is ready reaches the main process as its greeting or as its end.
base::MaybeError keepOnlyChannel(int channel) {
    if (::syscall(SYS_close_range, 3, channel - 1, 0) != 0 || ::syscall(SYS_close_range, channel + 1, ~0u, 0) != 0) {
        return base::systemError("close_range", errno);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return base::systemError("open /dev/null", errno);
    }
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(null, target) < 0) {
            return base::systemError("dup2", errno);
        }
    }
    ::close(null);
    return std::nullopt;
}

// Once the main process has gone, whatever its commands were doing is ended with them.
constexpr std::chrono::milliseconds lastReapBound{5000};

// No parent-death signal: the runner learns of the main process's end from its channel, which no
// other process holds, and must outlive it long enough to end and reap every command's tree.
[[noreturn]] void runRunner(int channel) {
    // Ctrl-C reaches the whole process group: the main process's stop sequence decides, and its
    // last commands must still finish.
    ::signal(SIGINT, SIG_IGN);
    // No core dump or ptrace of a process with CAP_NET_ADMIN by its unprivileged sibling.
    ::prctl(PR_SET_DUMPABLE, 0);
    base::MaybeError failure = keepOnlyChannel(channel);
    if (!failure) {
        failure = keepOnlyNetAdmin();
    }
    // What a command leaves behind comes to the runner, to be ended and reaped.
    becomeSubreaper();
    // Every pfctl inherits it, so only what no pfctl needs is refused.
    if (!failure) {
        failure = confine::loadRunnerFilter();
    }
    RunnerCatalogue catalogue;
    if (!failure) {
        auto received = receiveCatalogue(channel);
        if (received) {
            catalogue = std::move(*received);
        } else {
            failure = received.error();
        }
    }
    RunnerService service(channel, catalogue);
    if (!failure) {
        failure = service.watch();
    }
    sendGreeting(channel, failure);
    if (failure) {
        ::_exit(1);
    }
    loop::EventLoop::instance().runUntil([&] { return service.closed(); });
    // Nothing is in flight once the main process has closed its end after its stop sequence;
    // should it have ended otherwise (killed), every running command and all it started end
    // here, and are reaped, before this process does.
    endEveryChild(lastReapBound);
    ::_exit(0);
}

}  // namespace

base::Result<RunnerProcess> startCommandRunner() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return base::systemError("socketpair", errno);
    }
    base::UniqueFd mine(ends[0]);
    base::UniqueFd theirs(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return base::systemError("fork", errno);
    }
    if (pid == 0) {
        mine.reset();
        runRunner(theirs.get());
    }
    theirs.reset();
    return RunnerProcess{std::move(mine), pid};
}

base::MaybeError readyCommandRunner(const RunnerProcess& runner, const RunnerCatalogue& catalogue) {
    const int channel = runner.channel.get();
    const std::string bytes = encodeCatalogue(catalogue);
    const std::uint64_t total = bytes.size();
    // A runner that failed before it read the catalogue has said why in its greeting, which is
    // read all the same.
    bool sent = sendDatagram(channel, &total, sizeof total);
    for (std::size_t offset = 0; sent && offset < bytes.size(); offset += cataloguePiece) {
        sent = sendDatagram(channel, bytes.data() + offset, std::min(cataloguePiece, bytes.size() - offset));
    }
    Greeting greeting;
    const ssize_t received = receiveDatagram(channel, &greeting, sizeof greeting);
    if (received != static_cast<ssize_t>(sizeof greeting) || greeting.ready != 1) {
        ::waitpid(runner.pid, nullptr, 0);
        greeting.reason[sizeof greeting.reason - 1] = '\0';
        return base::makeError(received == static_cast<ssize_t>(sizeof greeting) ? greeting.reason
                                                                                 : "it ended before it was ready");
    }
    return std::nullopt;
}

RunnerService::RunnerService(int channel, const RunnerCatalogue& catalogue)
    : channel_(channel),
      catalogue_(catalogue),
      waiting_(catalogue.size()),
      running_(catalogue.size(), false),
      backlogLimit_(catalogue.size() + 64) {}

RunnerService::~RunnerService() {
    loop::EventLoop::instance().cancel(*this);
    if (watched_) {
        loop::EventLoop::instance().remove(channel_);
    }
}

base::MaybeError RunnerService::watch() {
    if (auto err = loop::EventLoop::instance().add(channel_, EPOLLIN, this)) {
        return err;
    }
    watched_ = true;
    interest_ = EPOLLIN;
    return std::nullopt;
}

void RunnerService::onEvents(std::uint32_t events) {
    if ((events & EPOLLOUT) != 0) {
        sendWaiting();
    }
    if ((interest_ & EPOLLIN) != 0) {
        readRequests();
    } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
        closed_ = true;  // gone while its requests were not being read
    }
    if (closed_ && watched_) {
        loop::EventLoop::instance().remove(channel_);
        watched_ = false;
        return;
    }
    updateInterest();
}

void RunnerService::readRequests() {
    // One byte more than a request: a longer datagram shows as too long even without MSG_TRUNC.
    alignas(RunnerRequest) unsigned char buffer[sizeof(RunnerRequest) + 1];
    while (!closed_ && waitingCount_ + unsent_.size() < backlogLimit_) {
        const ssize_t size = ::recv(channel_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0 && errno == EAGAIN) {
            return;
        }
        if (size <= 0) {
            closed_ = true;  // the main process closed its end, or ended
            return;
        }
        const Admission admission = admitRequest(buffer, static_cast<std::size_t>(size), catalogue_);
        if (admission.verdict == Admission::Verdict::accepted) {
            take(admission.request);
        } else if (admission.verdict == Admission::Verdict::refused) {
            reply(CommandAnswer{admission.request.id, CommandOutcome::refused, ""});
        }
        // A malformed one carries no id worth answering.
    }
}

void RunnerService::take(const RunnerRequest& request) {
    ++inFlight_;
    if (running_[request.group]) {
        waiting_[request.group].push_back(request);
        ++waitingCount_;
        return;
    }
    running_[request.group] = true;
    loop::EventLoop::instance().spawn(answer(request));
}

loop::Worker RunnerService::answer(RunnerRequest request) {
    CommandAnswer outcome = co_await carryOut(request, catalogue_);
    reply(std::move(outcome));
    std::deque<RunnerRequest>& next = waiting_[request.group];
    if (!next.empty()) {
        const RunnerRequest following = next.front();
        next.pop_front();
        --waitingCount_;
        loop::EventLoop::instance().spawn(answer(following));
    } else {
        running_[request.group] = false;
    }
    if (--inFlight_ == 0) {
        giveBackMemory();
    }
    updateInterest();
}

void RunnerService::reply(CommandAnswer answer) {
    unsent_.push_back(std::move(answer));
    sendWaiting();
}

void RunnerService::sendWaiting() {
    while (!unsent_.empty()) {
        const RunnerReply wire = makeReply(unsent_.front());
        ssize_t sent = 0;
        do {
            sent = ::send(channel_, &wire, replySize(wire), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno == EAGAIN) {
            return;  // sent once the channel has room again
        }
        // Sent, or the main process has gone, which the read side sees and ends the runner.
        unsent_.pop_front();
    }
}

void RunnerService::updateInterest() {
    if (!watched_) {
        return;
    }
    std::uint32_t wanted = 0;
    if (waitingCount_ + unsent_.size() < backlogLimit_) {
        wanted |= EPOLLIN;
    }
    if (!unsent_.empty()) {
        wanted |= EPOLLOUT;
    }
    if (wanted != interest_ && !loop::EventLoop::instance().modify(channel_, wanted, this)) {
        interest_ = wanted;
    }
}

void RunnerService::giveBackMemory() {
    // Every group's first command comes at once at the start, each with its child's stack and
    // frames, and so may a burst later: once none is in flight, what it left free goes back to
    // the kernel. At most once a second (a later look is scheduled), so that a steady trickle
    // of commands costs nothing.
    const loop::Clock::time_point now = loop::now();
    if (now >= lastGiveBack_ + giveBackPause) {
        lastGiveBack_ = now;
        ::malloc_trim(0);
    } else if (!scheduled()) {
        loop::EventLoop::instance().schedule(*this, lastGiveBack_ + giveBackPause);
    }
}

void RunnerService::expired() {
    if (inFlight_ == 0) {
        giveBackMemory();
    }
}

}  // namespace pftables
