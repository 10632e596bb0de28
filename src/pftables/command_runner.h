#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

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
// its commands), is not dumpable, and ends with the main process or when the channel is closed.
base::Result<RunnerProcess> startCommandRunner();

// Hands the runner its catalogue and waits until it is ready; an error says why it is not.
base::MaybeError readyCommandRunner(const RunnerProcess& runner, const RunnerCatalogue& catalogue);

// The runner's work on its loop: reads requests from `channel`, runs each one the catalogue
// allows (the program searched in PATH anew, started, awaited with its time limit, its leftovers
// ended) and answers it; a request that names anything else is answered as refused, one of the
// wrong size is dropped, and the next one is served all the same. The runner process runs it;
// so do the tests, on a socketpair.
class RunnerService final : private loop::IoHandler, private loop::Timer {
public:
    RunnerService(int channel, const RunnerCatalogue& catalogue);
    ~RunnerService();
    RunnerService(const RunnerService&) = delete;
    RunnerService& operator=(const RunnerService&) = delete;

    base::MaybeError watch();
    // The main process has closed its end (or ended).
    bool closed() const { return closed_; }
    // Requests taken and not yet answered.
    std::size_t inFlight() const { return inFlight_; }

private:
    void onEvents(std::uint32_t events) override;
    loop::Worker answer(RunnerRequest request);
    void send(const CommandAnswer& answer);
    void giveBackMemory();
    void expired() override;

    static constexpr std::chrono::seconds giveBackPause{1};

    int channel_;
    const RunnerCatalogue& catalogue_;
    bool watched_ = false;
    bool closed_ = false;
    std::size_t inFlight_ = 0;
    loop::Clock::time_point lastGiveBack_{};
};

}  // namespace pftables
