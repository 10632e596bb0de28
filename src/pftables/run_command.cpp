#include "pftables/run_command.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "base/unique_fd.h"
#include "loop/awaitables.h"
#include "pftables/child_start.h"
#include "pftables/leftovers.h"

namespace pftables {

namespace {

using loop::Clock;

// A killed command is waited for this long more; one that does not die by then (stuck in the
// kernel) is left to be reaped as a leftover.
constexpr auto killWait = std::chrono::seconds(5);
// Without a pidfd (at the descriptor limit) the end of a command is looked for this often.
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
        endLeftovers(runningCommands());
    }

    Clock::time_point last_{};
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

// Waits on the loop until the child `pid` has ended or the deadline has passed: true when it
// ended.
loop::Task<bool> awaitEnd(pid_t pid, int pidFd, Clock::time_point deadline) {
    if (pidFd >= 0) {
        loop::Watched watched(pidFd);
        const loop::Watched::Wait outcome = co_await watched.until(EPOLLIN, deadline);
        if (outcome != loop::Watched::Wait::failed) {
            co_return outcome == loop::Watched::Wait::ready;
        }
    }
    // No pidfd to wait on: looked at now and then, which costs a wake-up each time but never
    // holds the loop.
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
    const pid_t pid = startChild(slot, ::environ);
    if (pid < 0) {
        co_return false;
    }
    runningCommands().insert(pid);
    // Still our unreaped child, so the number cannot have been reused yet.
    // The kernel makes a pidfd close-on-exec by itself.
    base::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool ended = co_await awaitEnd(pid, pidFd.get(), deadline);
    if (!ended) {
        killTree(pid);
        ended = co_await awaitEnd(pid, pidFd.get(), loop::now() + killWait);
    }
    int status = 0;
    const bool reaped = ended && ::waitpid(pid, &status, WNOHANG) == pid;
    runningCommands().erase(pid);
    leftoverSweep().commandEnded();
    const bool succeeded = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0 && slot.failure == 0;
    co_return succeeded;
}

}  // namespace pftables
