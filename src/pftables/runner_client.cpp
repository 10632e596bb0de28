/*
 * Forks the command runner, hands it its catalogue, then carries pfctl requests and replies over
 * one socket pair from the event loop. startCommandRunner comes first, then readyCommandRunner,
 * then a RunnerClient with addToLoop, and only then run. A request passes from run through queue_
 * and flush to the channel; its reply comes back through onEvents, onFrame and deliver, which
 * finds the waiting coroutine in pending_ by id. A failed send or a closed channel leads to lose,
 * which answers everything still pending.
 */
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
    // Without this check, a pid of -1 would make waitpid take any child and kill signal every
    // process it may.
    if (pid <= 0) {
        return "its channel closed";  // a runner of the tests, in this process
    }
    int status = reapedStatus.value_or(0);
    // A status the reaper took cannot be had from waitpid again; otherwise WNOHANG gives 0 while
    // the runner still lives.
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
    // SOCK_SEQPACKET keeps message boundaries, so one send is one receive; close-on-exec keeps
    // both ends out of programs executed later.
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
        // Each process drops the other's end: a copy left here would keep the runner from seeing
        // its channel close, and one left in the parent would hide the runner's death.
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
    bool sent = channel::sendFrame(channel, channel::FrameType::catalogueSize, &total, sizeof total,
                                   channel::Blocking::wait) == channel::Sent::whole;
    // The last piece may be shorter: if the limit were 1000, 2500 bytes would go as 1000, 1000 and
    // 500. A failed send ends the loop.
    for (std::size_t offset = 0; sent && offset < bytes.size(); offset += channel::largestCataloguePiece) {
        sent = channel::sendFrame(channel, channel::FrameType::cataloguePiece, bytes.data() + offset,
                                  std::min(channel::largestCataloguePiece, bytes.size() - offset),
                                  channel::Blocking::wait) == channel::Sent::whole;
    }
    alignas(channel::FrameHeader) unsigned char buffer[channel::frameHeaderSize + sizeof(channel::Greeting)];
    const auto payload = channel::receiveExpected(channel, channel::FrameType::greeting, buffer, sizeof buffer);
    const auto greeting = payload ? channel::readGreeting(*payload) : std::nullopt;
    // No frame, an unreadable one and a ready other than 1 all count as failure; the wait then
    // blocks until the runner has exited, so that no zombie stays.
    if (!greeting || greeting->ready != 1) {
        ::waitpid(runner.pid, nullptr, 0);
        return base::makeError(greeting ? greeting->reason : "it ended before it was ready");
    }
    return std::nullopt;
}

RunnerClient::RunnerClient(RunnerProcess process) : channel_(std::move(process.channel)), pid_(process.pid) {}

RunnerClient::~RunnerClient() {
    auto& events = loop::EventLoop::instance();
    // Removed by hand, because epoll forgets a descriptor by itself only once every duplicate is
    // closed, and writer_ duplicates channel_.
    if (onLoop_) {
        events.remove(channel_.get());
    }
    if (writerOnLoop_) {
        events.remove(writer_.get());
    }
}

base::MaybeError RunnerClient::addToLoop() {
    // An epoll set takes a descriptor only once; the duplicate lets room for writing be watched
    // with its own handler and mask while channel_ stays on EPOLLIN.
    writer_.reset(::fcntl(channel_.get(), F_DUPFD_CLOEXEC, 0));
    if (!writer_.valid()) {
        return base::systemError("fcntl F_DUPFD_CLOEXEC", errno);
    }
    if (auto err = loop::EventLoop::instance().add(channel_.get(), EPOLLIN, this)) {
        return err;
    }
    onLoop_ = true;
    return std::nullopt;
}

loop::Task<channel::CommandAnswer> RunnerClient::run(std::uint32_t group, std::uint32_t table, std::uint32_t host,
                                                     channel::Operation operation) {
    Pending pending;
    if (!lost_) {
        const channel::RunnerRequest request{nextId_++, group, table, host, static_cast<std::uint32_t>(operation)};
        // The map points into this coroutine's frame, which must live until deliver or lose takes
        // the entry out. The entry is made before flush, so that a loss during the send finds it.
        pending_[request.id] = &pending;
        queue_.push_back(request);
        flush();
        // If flush lost the runner, answered is already true and await_ready skips the suspension.
        co_await Answer{pending};
    }
    co_return pending.reply;
}

void RunnerClient::flush() {
    while (!queue_.empty() && !lost_) {
        const channel::Sent sent = channel::sendFrame(channel_.get(), channel::FrameType::request, &queue_.front(),
                                                      sizeof(channel::RunnerRequest), channel::Blocking::dontWait);
        if (sent == channel::Sent::full) {
            // Full: the rest goes once the runner has read some. One-shot, re-armed while needed.
            auto& events = loop::EventLoop::instance();
            // Without one-shot, a channel with room would keep waking the loop after the queue has
            // emptied. The first full send adds writer_, later ones re-arm it with modify.
            const std::uint32_t wanted = EPOLLOUT | EPOLLONESHOT;
            if (writerOnLoop_ ? events.modify(writer_.get(), wanted, &writable_)
                              : events.add(writer_.get(), wanted, &writable_)) {
                lose();  // no way to learn when it takes more: as good as gone
                return;
            }
            writerOnLoop_ = true;
            return;
        }
        if (sent == channel::Sent::failed) {
            lose();
            return;
        }
        // Popped only after a whole send, so a full channel leaves the request at the front and
        // the order holds.
        queue_.pop_front();
    }
}

void RunnerClient::onEvents(std::uint32_t) {
    alignas(channel::FrameHeader) unsigned char buffer[channel::frameHeaderSize + sizeof(channel::RunnerReply)];
    while (!lost_) {
        const channel::Received received =
            channel::receiveFrame(channel_.get(), buffer, sizeof buffer, channel::Blocking::dontWait);
        switch (received.status) {
            case channel::Received::Status::none: return;
            case channel::Received::Status::closed: lose(); return;
            case channel::Received::Status::dropped: break;
            case channel::Received::Status::frame: onFrame(received.frame); break;
        }
    }
}

// The main process's dispatch: a reply goes to the worker that asked; nothing else comes from the
// runner once it is ready, and anything else is dropped.
void RunnerClient::onFrame(const channel::Frame& frame) {
    switch (frame.type) {
        case channel::FrameType::reply:
            if (auto read = channel::readReply(frame.payload.data(), frame.payload.size())) {
                deliver(std::move(*read));
            }
            return;
        default: return;
    }
}

void RunnerClient::deliver(channel::CommandAnswer reply) {
    auto found = pending_.find(reply.id);
    if (found == pending_.end()) {
        return;  // nobody asked for it
    }
    // Taken before the erase, which makes found invalid; the Pending itself belongs to run's
    // frame. A second reply with the same id then finds nothing.
    Pending& pending = *found->second;
    pending_.erase(found);
    pending.reply = std::move(reply);
    pending.answered = true;
    if (pending.waiting) {
        loop::EventLoop::instance().post(pending.waiting);
    }
}

void RunnerClient::lose() {
    if (lost_) {
        return;
    }
    lost_ = true;
    auto& events = loop::EventLoop::instance();
    events.remove(channel_.get());
    onLoop_ = false;
    if (writerOnLoop_) {
        events.remove(writer_.get());
        writerOnLoop_ = false;
    }
    base::logLine("Command runner ended (" + howItEnded(pid_, waitStatus_) + "): every later pfctl command fails");
    queue_.clear();
    for (auto& [id, pending] : pending_) {
        pending->reply = channel::CommandAnswer{id, channel::CommandOutcome::lost, ""};
        pending->answered = true;
        // Still null when the loss happens inside run's own flush, before it suspends: there is
        // nothing to wake then.
        if (pending->waiting) {
            events.post(pending->waiting);
        }
    }
    pending_.clear();
}

}  // namespace pftables
