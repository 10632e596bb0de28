#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "pftables/runner_protocol.h"

namespace pftables {

// The command runner: a process of the service, forked from it at start-up, that alone keeps
// CAP_NET_ADMIN. It holds no socket but its channel to the main process, reads nothing from the
// network, and runs only the commands that the catalogue allows: pfctl for a configured group,
// one of its tables and one of its addresses.

// The main process's end of the channel, and the runner's pid.
struct RunnerProcess {
    base::UniqueFd channel;
    pid_t pid = -1;
};

// Forks the runner, which narrows its capabilities, becomes the subreaper of its commands and
// waits for its catalogue. Call before the configuration is read (the runner then shares none of
// the memory that takes), before the loop is made and before any other thread or descriptor of
// the service's own exists: the runner keeps only the channel, with the null device on standard
// input, output and error. It ignores SIGINT (the main process's stop sequence still waits for
// its commands), is not dumpable, and ends when the channel closes: once the main process has
// closed its end or ended, every command still running is killed with all it started and
// reaped, then the runner exits.
base::Result<RunnerProcess> startCommandRunner();

// Hands the runner its catalogue and waits until it is ready; an error says why it is not.
base::MaybeError readyCommandRunner(const RunnerProcess& runner, const RunnerCatalogue& catalogue);

// The runner's work on its loop: reads requests from `channel`, runs each one the catalogue
// allows (the program searched in PATH anew, started, awaited with its time limit, its leftovers
// ended) and answers it; a request that names anything else is answered as refused, one of the
// wrong size is dropped, and the next one is served all the same. One command of a group runs at
// a time, whatever the main process asks: the group's later requests wait in order. Replies go
// out as the channel takes them and wait in order while it is full; the loop never waits for the
// main process. The runner process runs it; so do the tests, on a socketpair.
class RunnerService final : private loop::IoHandler, private loop::Timer {
public:
    RunnerService(int channel, const RunnerCatalogue& catalogue);
    ~RunnerService();
    RunnerService(const RunnerService&) = delete;
    RunnerService& operator=(const RunnerService&) = delete;

    base::MaybeError watch();
    // The main process has closed its end (or ended).
    bool closed() const { return closed_; }
    // Requests taken and not yet answered: running or waiting for their group's turn.
    std::size_t inFlight() const { return inFlight_; }
    // Replies that the channel has not taken yet.
    std::size_t unsent() const { return unsent_.size(); }

private:
    void onEvents(std::uint32_t events) override;
    void readRequests();
    void take(const RunnerRequest& request);
    loop::Worker answer(RunnerRequest request);
    void reply(CommandAnswer answer);
    void sendWaiting();
    void updateInterest();
    void giveBackMemory();
    void expired() override;

    static constexpr std::chrono::seconds giveBackPause{1};

    int channel_;
    const RunnerCatalogue& catalogue_;
    bool watched_ = false;
    std::uint32_t interest_ = 0;  // the events the channel is watched for now
    bool closed_ = false;
    std::size_t inFlight_ = 0;
    std::vector<std::deque<RunnerRequest>> waiting_;  // per group, behind its running command
    std::vector<bool> running_;                       // per group
    std::size_t waitingCount_ = 0;
    std::deque<CommandAnswer> unsent_;
    // The main process keeps at most one request of a group in flight; past this backlog of
    // waiting requests and unsent replies, no more requests are read until it shrinks.
    std::size_t backlogLimit_;
    loop::Clock::time_point lastGiveBack_{};
};

}  // namespace pftables
