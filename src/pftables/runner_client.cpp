#include "pftables/runner_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/log.h"
#include "runner/process.h"

namespace pftables {

namespace {

// How the runner ended, for the one line that says so: `status` when the reaper took it already.
std::string howItEnded(pid_t pid, std::optional<int> reapedStatus) {
    if (pid <= 0) {
        return "its channel closed";  // a runner of the tests, in this process
    }
    int status = reapedStatus.value_or(0);
    pid_t reaped = reapedStatus ? pid : ::waitpid(pid, &status, WNOHANG);
    if (reaped == 0) {
        // It closed the channel and lives on: it can serve nothing more.
        ::kill(pid, SIGKILL);
        reaped = ::waitpid(pid, &status, 0);
    }
    if (reaped != pid) {
        return "not reaped";
    }
    if (WIFSIGNALED(status)) {
        return "killed by " + base::LogOperand(base::Signal{WTERMSIG(status)}).text();
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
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
        runner::runRunner(theirs.get());
    }
    theirs.reset();
    return RunnerProcess{std::move(mine), pid};
}

base::MaybeError readyCommandRunner(const RunnerProcess& runner, const channel::RunnerCatalogue& catalogue) {
    const int channel = runner.channel.get();
    const std::string bytes = channel::encodeCatalogue(catalogue);
    const std::uint64_t total = bytes.size();
    // A runner that failed before it read the catalogue has said why in its greeting, which is
    // read all the same.
    bool sent = channel::sendDatagram(channel, &total, sizeof total);
    for (std::size_t offset = 0; sent && offset < bytes.size(); offset += channel::cataloguePiece) {
        sent = channel::sendDatagram(channel, bytes.data() + offset,
                                     std::min(channel::cataloguePiece, bytes.size() - offset));
    }
    channel::Greeting greeting;
    const ssize_t received = channel::receiveDatagram(channel, &greeting, sizeof greeting);
    if (received != static_cast<ssize_t>(sizeof greeting) || greeting.ready != 1) {
        ::waitpid(runner.pid, nullptr, 0);
        greeting.reason[sizeof greeting.reason - 1] = '\0';
        return base::makeError(received == static_cast<ssize_t>(sizeof greeting) ? greeting.reason
                                                                                 : "it ended before it was ready");
    }
    return std::nullopt;
}

CommandRunner::CommandRunner(RunnerProcess process, channel::RunnerCatalogue catalogue)
    : channel_(std::move(process.channel)), pid_(process.pid), catalogue_(std::move(catalogue)) {}

CommandRunner::~CommandRunner() {
    auto& events = loop::EventLoop::instance();
    if (watched_) {
        events.remove(channel_.get());
    }
    if (writerWatched_) {
        events.remove(writer_.get());
    }
}

base::MaybeError CommandRunner::watch() {
    writer_.reset(::fcntl(channel_.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer_.valid()) {
        return base::systemError("fcntl F_DUPFD_CLOEXEC", errno);
    }
    if (auto err = loop::EventLoop::instance().add(channel_.get(), EPOLLIN, this)) {
        return err;
    }
    watched_ = true;
    return std::nullopt;
}

std::uint32_t CommandRunner::hostIndex(std::uint32_t group, const std::string& host) const {
    const auto& hosts = catalogue_.at(group).hosts;
    std::uint32_t index = 0;
    while (index < hosts.size() && hosts[index] != host) {
        ++index;
    }
    return index;
}

loop::Task<channel::CommandAnswer> CommandRunner::run(std::uint32_t group, std::uint32_t table, std::uint32_t host,
                                                      channel::Operation operation) {
    Pending pending;
    if (!lost_) {
        const channel::RunnerRequest request{nextId_++, group, table, host, static_cast<std::uint32_t>(operation)};
        pending_[request.id] = &pending;
        queue_.push_back(request);
        flush();
        co_await Answer{pending};
    }
    co_return pending.reply;
}

void CommandRunner::flush() {
    while (!queue_.empty() && !lost_) {
        const ssize_t sent =
            ::send(channel_.get(), &queue_.front(), sizeof(channel::RunnerRequest), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && errno == EAGAIN) {
            // Full: the rest goes once the runner has read some. One-shot, re-armed while needed.
            auto& events = loop::EventLoop::instance();
            const std::uint32_t wanted = EPOLLOUT | EPOLLONESHOT;
            if (writerWatched_ ? events.modify(writer_.get(), wanted, &writable_)
                               : events.add(writer_.get(), wanted, &writable_)) {
                lose();  // no way to learn when it takes more: as good as gone
                return;
            }
            writerWatched_ = true;
            return;
        }
        if (sent < 0) {
            lose();
            return;
        }
        queue_.pop_front();
    }
}

void CommandRunner::onEvents(std::uint32_t) {
    channel::RunnerReply reply;
    while (!lost_) {
        const ssize_t size = ::recv(channel_.get(), &reply, sizeof reply, MSG_DONTWAIT);
        if (size < 0 && errno == EINTR) {
            continue;
        }
        if (size < 0 && errno == EAGAIN) {
            return;
        }
        if (size <= 0) {
            lose();
            return;
        }
        if (auto read = channel::readReply(&reply, static_cast<std::size_t>(size))) {
            deliver(std::move(*read));
        }
    }
}

void CommandRunner::deliver(channel::CommandAnswer reply) {
    auto found = pending_.find(reply.id);
    if (found == pending_.end()) {
        return;  // nobody asked for it
    }
    Pending& pending = *found->second;
    pending_.erase(found);
    pending.reply = std::move(reply);
    pending.answered = true;
    if (pending.waiting) {
        loop::EventLoop::instance().post(pending.waiting);
    }
}

void CommandRunner::lose() {
    if (lost_) {
        return;
    }
    lost_ = true;
    auto& events = loop::EventLoop::instance();
    events.remove(channel_.get());
    watched_ = false;
    if (writerWatched_) {
        events.remove(writer_.get());
        writerWatched_ = false;
    }
    base::logLine("Command runner ended (" + howItEnded(pid_, waitStatus_) + "): every later pfctl command fails");
    queue_.clear();
    for (auto& [id, pending] : pending_) {
        pending->reply = channel::CommandAnswer{id, channel::CommandOutcome::lost, ""};
        pending->answered = true;
        if (pending->waiting) {
            events.post(pending->waiting);
        }
    }
    pending_.clear();
}

}  // namespace pftables
