#include "runner/run_command.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "base/signal_fd.h"
#include "base/unique_fd.h"
#include "loop/awaitables.h"
#include "runner/child_start.h"
#include "runner/leftovers.h"

namespace runner {

namespace {

using loop::Clock;

// A killed command is waited for this long more; one that does not die by then (stuck in the
// kernel) is left to be reaped as a leftover.
constexpr auto killWait = std::chrono::seconds(5);
// Without a signalfd (at the descriptor limit) the end of a command is looked for this often.
constexpr auto exitPollPause = std::chrono::milliseconds(10);
// While other commands run, what ended commands left behind is looked for at most this often:
// each look reads the service's children from /proc (see bench/RESULTS.md).
constexpr auto sweepPause = std::chrono::milliseconds(100);

// The commands running now, all groups' together: every other child of the service is a
// leftover.
std::set<pid_t>& runningCommands() {
    static std::set<pid_t> running;
    return running;
}

// Ends what ended commands left behind: at once when no other command runs or the last look is
// sweepPause old, else at the end of that pause, a look that covers every command ended by then.
class LeftoverSweep final : public loop::Timer {
public:
    // A child has ended: a leftover killed at the last look is reaped now, not when the next
    // command ends.
    void childEnded() {
        if (dying_) {
            commandEnded();
        }
    }

    void commandEnded() {
        const Clock::time_point now = loop::now();
        if (runningCommands().empty() || now >= last_ + sweepPause) {
            if (scheduled()) {
                loop::EventLoop::instance().cancel(*this);
            }
            sweep(now);
        } else if (!scheduled()) {
            loop::EventLoop::instance().schedule(*this, last_ + sweepPause);
        }
    }

    void expired() override { sweep(loop::now()); }

private:
    void sweep(Clock::time_point now) {
        last_ = now;
        dying_ = endLeftovers(runningCommands());
    }

    Clock::time_point last_{};
    bool dying_ = false;  // a leftover was killed and is still to be reaped
};

LeftoverSweep& leftoverSweep() {
    static LeftoverSweep sweep;
    return sweep;
}

bool hasEnded(pid_t pid) {
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped below.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

class EndWait;

// The ends of the running commands, learnt from SIGCHLD through one signalfd on the loop: no
// descriptor and no change to the epoll set for each command. SIGCHLD is blocked in the loop's
// thread before the first command starts.
class CommandEnds final : private loop::IoHandler {
public:
    // Whether ends are told; when they are not yet, tries to start telling them (a descriptor
    // may be free again).
    bool watching() {
        if (fd_.valid()) {
            return true;
        }
        base::blockSignal(SIGCHLD);
        fd_ = base::openSignalFd(SIGCHLD);
        if (fd_.valid() && loop::EventLoop::instance().add(fd_.get(), EPOLLIN, this)) {
            fd_.reset();
        }
        return fd_.valid();
    }

    void enlist(EndWait& wait) { waiting_.push_back(&wait); }
    void delist(EndWait& wait) { std::erase(waiting_, &wait); }

private:
    void onEvents(std::uint32_t) override;

    base::UniqueFd fd_;
    std::vector<EndWait*> waiting_;  // the commands being waited for now
};

CommandEnds& commandEnds() {
    static CommandEnds ends;
    return ends;
}

// co_await EndWait(pid, deadline): true when the child `pid` has ended, false at the deadline.
class EndWait final : private loop::Timer {
public:
    EndWait(pid_t pid, Clock::time_point deadline) : pid_(pid), deadline_(deadline) {}
    ~EndWait() {
        loop::EventLoop::instance().cancel(*this);
        if (enlisted_) {
            commandEnds().delist(*this);
        }
    }
    EndWait(const EndWait&) = delete;
    EndWait& operator=(const EndWait&) = delete;

    // An end before the wait began is still in the signalfd, and is seen at the next turn.
    bool await_ready() const { return loop::now() >= deadline_; }
    void await_suspend(std::coroutine_handle<> waiting) {
        waiting_ = waiting;
        commandEnds().enlist(*this);
        enlisted_ = true;
        loop::EventLoop::instance().schedule(*this, deadline_);
    }
    bool await_resume() const { return ended_; }

    pid_t pid() const { return pid_; }

    // Told by CommandEnds, which has already let go of it.
    void ended() {
        enlisted_ = false;
        ended_ = true;
        loop::EventLoop::instance().cancel(*this);
        loop::EventLoop::instance().post(waiting_);
    }

private:
    void expired() override {
        commandEnds().delist(*this);
        enlisted_ = false;
        loop::EventLoop::instance().post(waiting_);
    }

    pid_t pid_;
    Clock::time_point deadline_;
    std::coroutine_handle<> waiting_;
    bool ended_ = false;
    bool enlisted_ = false;
};

void CommandEnds::onEvents(std::uint32_t) {
    base::drainSignalFd(fd_.get());
    // Signals of one kind merge, so every waited-for command is looked at; they are few.
    for (std::size_t i = 0; i < waiting_.size();) {
        EndWait& wait = *waiting_[i];
        if (hasEnded(wait.pid())) {
            waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(i));
            wait.ended();
        } else {
            ++i;
        }
    }
    leftoverSweep().childEnded();
}

// Waits on the loop until the child `pid` has ended or the deadline has passed: true when it
// ended.
loop::Task<bool> awaitEnd(pid_t pid, Clock::time_point deadline) {
    if (commandEnds().watching()) {
        co_return co_await EndWait(pid, deadline);
    }
    // No signalfd to learn the end from (at the descriptor limit): looked at now and then, which
    // costs a wake-up each time but never holds the loop.
    while (!hasEnded(pid)) {
        if (loop::now() >= deadline) {
            co_return false;
        }
        co_await loop::sleepUntil(std::min(deadline, loop::now() + exitPollPause));
    }
    co_return true;
}

}  // namespace

loop::Task<bool> runCommand(const std::string& path, const std::string& name, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit) {
    const Clock::time_point deadline = loop::now() + limit;
    ChildSlot slot;  // stays in this frame until the child has been reaped
    slot.set(path, name, args);
    commandEnds().watching();  // SIGCHLD blocked before the child can end
    const pid_t pid = startChild(slot, ::environ);
    if (pid < 0) {
        co_return false;
    }
    runningCommands().insert(pid);
    // Still our unreaped child, so the number cannot have been reused yet.
    bool ended = co_await awaitEnd(pid, deadline);
    if (!ended) {
        killTree(pid);
        ended = co_await awaitEnd(pid, loop::now() + killWait);
    }
    int status = 0;
    const bool reaped = ended && ::waitpid(pid, &status, WNOHANG) == pid;
    runningCommands().erase(pid);
    leftoverSweep().commandEnded();
    const bool succeeded = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0 && slot.failure == 0;
    co_return succeeded;
}

}  // namespace runner
