#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"
#include "loop/event_loop.h"
#include "pftables/runner_client.h"

// The main process's children other than its command runner: those it had before it started (a
// wrapper's helper) and, as a container's first process, every orphan handed to it. None is ever
// killed; each is reaped when it ends, so that none stays a zombie for the rest of the run. The
// runner's own end is handed to the runner's client, which says how it ended.
class ChildReaper final : private loop::IoHandler {
public:
    explicit ChildReaper(pftables::RunnerClient& runner) : runner_(runner) {}

    // SIGCHLD blocked and read from a signalfd on the loop. Made before any worker starts: a
    // failure here is fatal.
    base::MaybeError prepare();

private:
    void onEvents(std::uint32_t events) override;

    pftables::RunnerClient& runner_;
    base::UniqueFd fd_;
};
