#include "pftables/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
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

// Runs one allowed request: the search, the checks, the command.
loop::Task<RunnerReply> carryOut(RunnerRequest request, const RunnerCatalogue& catalogue) {
    const RunnerGroup& group = catalogue[request.group];
    Command command = tableCommand(group.tables[request.table],
                                   operationName(static_cast<Operation>(request.operation)), group.hosts[request.host]);
    // Searched anew for every command, so that a pfctl installed or replaced while we run is used
    // from the next command on. A slow PATH directory holds up this process's loop only: the
    // main process's probes and its SIGINT go on.
    ProgramSearch search = findProgram(programName, std::getenv("PATH"));
    if (search.verdict != ProgramSearch::Verdict::found) {
        // A pfctl reached through a relative PATH entry would depend on our working directory.
        co_return makeReply(request.id, CommandOutcome::notFound, "");
    }
    command.path = search.path;
    // An argument with a NUL would reach pfctl cut short, as a different command.
    if (holdsNul(command)) {
        co_return makeReply(request.id, CommandOutcome::failed, command.path);
    }
    const bool succeeded = co_await runCommand(command.path, programName, command.args);
    co_return makeReply(request.id, succeeded ? CommandOutcome::succeeded : CommandOutcome::failed, command.path);
}

void sendGreeting(int channel, const base::MaybeError& failure) {
    Greeting greeting;
    greeting.ready = failure ? 0 : 1;
    if (failure) {
        std::strncpy(greeting.reason, failure->message.c_str(), sizeof greeting.reason - 1);
    }
    ::send(channel, &greeting, sizeof greeting, MSG_NOSIGNAL);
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

[[noreturn]] void runRunner(int channel, pid_t parent, const RunnerCatalogue& catalogue) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
        ::_exit(0);  // the main process ended before the line above took effect
    }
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
    // should it have ended otherwise, its commands end with this process.
    ::_exit(0);
}

}  // namespace

base::Result<RunnerProcess> startCommandRunner(const RunnerCatalogue& catalogue) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return base::systemError("socketpair", errno);
    }
    base::UniqueFd mine(ends[0]);
    base::UniqueFd theirs(ends[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return base::systemError("fork", errno);
    }
    if (pid == 0) {
        runRunner(theirs.get(), parent, catalogue);
    }
    theirs.reset();
    Greeting greeting;
    ssize_t received = 0;
    do {
        received = ::recv(mine.get(), &greeting, sizeof greeting, 0);
    } while (received < 0 && errno == EINTR);
    if (received != static_cast<ssize_t>(sizeof greeting) || greeting.ready != 1) {
        ::waitpid(pid, nullptr, 0);
        greeting.reason[sizeof greeting.reason - 1] = '\0';
        return base::makeError(received == static_cast<ssize_t>(sizeof greeting) ? greeting.reason
                                                                                 : "it ended before it was ready");
    }
    return RunnerProcess{std::move(mine), pid};
}

RunnerService::RunnerService(int channel, const RunnerCatalogue& catalogue)
    : channel_(channel), catalogue_(catalogue) {}

RunnerService::~RunnerService() {
    if (watched_) {
        loop::EventLoop::instance().remove(channel_);
    }
}

base::MaybeError RunnerService::watch() {
    if (auto err = loop::EventLoop::instance().add(channel_, EPOLLIN, this)) {
        return err;
    }
    watched_ = true;
    return std::nullopt;
}

void RunnerService::onEvents(std::uint32_t) {
    // One byte more than a request: a longer datagram shows as too long even without MSG_TRUNC.
    alignas(RunnerRequest) unsigned char buffer[sizeof(RunnerRequest) + 1];
    while (!closed_) {
        const ssize_t size = ::recv(channel_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0 && errno == EAGAIN) {
            return;
        }
        if (size <= 0) {
            closed_ = true;  // the main process closed its end, or ended
            loop::EventLoop::instance().remove(channel_);
            watched_ = false;
            return;
        }
        const Admission admission = admitRequest(buffer, static_cast<std::size_t>(size), catalogue_);
        if (admission.verdict == Admission::Verdict::accepted) {
            ++inFlight_;
            loop::EventLoop::instance().spawn(answer(admission.request));
        } else if (admission.verdict == Admission::Verdict::refused) {
            send(makeReply(admission.request.id, CommandOutcome::refused, ""));
        }
        // A malformed one carries no id worth answering.
    }
}

loop::Worker RunnerService::answer(RunnerRequest request) {
    const RunnerReply reply = co_await carryOut(request, catalogue_);
    send(reply);
    --inFlight_;
}

void RunnerService::send(const RunnerReply& reply) {
    // A blocking send: the main process reads its replies at every turn of its loop, and never
    // waits to send while it could read, so this waits only for the next turn of its loop.
    ssize_t sent = 0;
    do {
        sent = ::send(channel_, &reply, replySize(reply), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // A failure means the main process has gone: the read side sees it and ends the runner.
}

}  // namespace pftables
