#include "runner/service.h"

#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "channel/command.h"
#include "runner/program_search.h"
#include "runner/run_command.h"

namespace runner {

namespace {

// Runs one allowed request: the search, the checks, the command.
loop::Task<channel::CommandAnswer> carryOut(channel::RunnerRequest request, const channel::RunnerCatalogue& catalogue) {
    const channel::RunnerGroup& group = catalogue[request.group];
    channel::Command command = channel::tableCommand(
        group.tables[request.table], channel::operationName(static_cast<channel::Operation>(request.operation)),
        group.hosts[request.host]);
    // Searched anew for every command, so that a pfctl installed or replaced while we run is used
    // from the next command on. A slow PATH directory holds up this process's loop only: the
    // main process's probes and its SIGINT go on.
    ProgramSearch search = findProgram(channel::programName, std::getenv("PATH"));
    if (search.verdict != ProgramSearch::Verdict::found) {
        // A pfctl reached through a relative PATH entry would depend on our working directory.
        co_return channel::CommandAnswer{request.id, channel::CommandOutcome::notFound, ""};
    }
    command.path = search.path;
    // An argument with a NUL would reach pfctl cut short, as a different command.
    if (channel::holdsNul(command)) {
        co_return channel::CommandAnswer{request.id, channel::CommandOutcome::failed, command.path};
    }
    const bool succeeded = co_await runCommand(command.path, channel::programName, command.args);
    co_return channel::CommandAnswer{request.id,
                                     succeeded ? channel::CommandOutcome::succeeded : channel::CommandOutcome::failed,
                                     std::move(command.path)};
}

}  // namespace

RunnerService::RunnerService(int channel, const channel::RunnerCatalogue& catalogue)
    : channel_(channel),
      catalogue_(catalogue),
      waiting_(catalogue.size()),
      running_(catalogue.size(), false),
      backlogLimit_(catalogue.size() + 64) {}

RunnerService::~RunnerService() {
    loop::EventLoop::instance().cancel(*this);
    if (onLoop_) {
        loop::EventLoop::instance().remove(channel_);
    }
}

base::MaybeError RunnerService::addToLoop() {
    if (auto err = loop::EventLoop::instance().add(channel_, EPOLLIN, this)) {
        return err;
    }
    onLoop_ = true;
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
    if (closed_ && onLoop_) {
        loop::EventLoop::instance().remove(channel_);
        onLoop_ = false;
        return;
    }
    updateInterest();
}

void RunnerService::readRequests() {
    // Room for a request's frame: a longer datagram is dropped whole.
    alignas(channel::FrameHeader) unsigned char buffer[channel::frameHeaderSize + sizeof(channel::RunnerRequest)];
    while (!closed_ && waitingCount_ + unsent_.size() < backlogLimit_) {
        const channel::Received received =
            channel::receiveFrame(channel_, buffer, sizeof buffer, channel::Blocking::dontWait);
        switch (received.status) {
            case channel::Received::Status::none: return;
            case channel::Received::Status::closed:
                closed_ = true;  // the main process closed its end, or ended
                return;
            case channel::Received::Status::dropped: break;
            case channel::Received::Status::frame: onFrame(received.frame); break;
        }
    }
}

// The runner's dispatch: once it is ready, only requests come; anything else is dropped unanswered.
void RunnerService::onFrame(const channel::Frame& frame) {
    switch (frame.type) {
        case channel::FrameType::request: onRequest(frame.payload); return;
        default: return;
    }
}

void RunnerService::onRequest(std::string_view payload) {
    const channel::Admission admission = channel::admitRequest(payload.data(), payload.size(), catalogue_);
    if (admission.verdict == channel::Admission::Verdict::accepted) {
        take(admission.request);
    } else if (admission.verdict == channel::Admission::Verdict::refused) {
        reply(channel::CommandAnswer{admission.request.id, channel::CommandOutcome::refused, ""});
    }
    // A malformed one carries no id worth answering.
}

void RunnerService::take(const channel::RunnerRequest& request) {
    ++inFlight_;
    if (running_[request.group]) {
        waiting_[request.group].push_back(request);
        ++waitingCount_;
        return;
    }
    running_[request.group] = true;
    loop::EventLoop::instance().spawn(answer(request));
}

loop::Worker RunnerService::answer(channel::RunnerRequest request) {
    channel::CommandAnswer outcome = co_await carryOut(request, catalogue_);
    reply(std::move(outcome));
    std::deque<channel::RunnerRequest>& next = waiting_[request.group];
    if (!next.empty()) {
        const channel::RunnerRequest following = next.front();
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

void RunnerService::reply(channel::CommandAnswer answer) {
    unsent_.push_back(std::move(answer));
    sendWaiting();
}

void RunnerService::sendWaiting() {
    while (!unsent_.empty()) {
        const channel::RunnerReply wire = channel::makeReply(unsent_.front());
        if (channel::sendFrame(channel_, channel::FrameType::reply, &wire, channel::replySize(wire),
                               channel::Blocking::dontWait) == channel::Sent::full) {
            return;  // sent once the channel has room again
        }
        // Sent, or the main process has gone, which the read side sees and ends the runner.
        unsent_.pop_front();
    }
}

void RunnerService::updateInterest() {
    if (!onLoop_) {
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

}  // namespace runner
