#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "channel/runner_protocol.h"
#include "loop/event_loop.h"

namespace runner {

// The command runner: a process of the service, forked from it at start-up, that alone keeps
// CAP_NET_ADMIN. It holds no socket but its channel to the main process, reads nothing from the
// network, and runs only the commands that the catalogue allows: pfctl for a configured group,
// one of its tables and one of its addresses.

// The runner's work on its loop: reads requests from `channel`, runs each one the catalogue
// allows (the program searched in PATH anew, started, awaited with its time limit, its leftovers
// ended) and answers it; a request that names anything else is answered as refused, one of the
// wrong size is dropped, and the next one is served all the same. One command of a group runs at
// a time, whatever the main process asks: the group's later requests wait in order. Replies go
// out as the channel takes them and wait in order while it is full; the loop never waits for the
// main process. The runner process runs it; so do the tests, on a socketpair.
class RunnerService final : private loop::IoHandler, private loop::Timer {
public:
    RunnerService(int channel, const channel::RunnerCatalogue& catalogue);
    ~RunnerService();
    RunnerService(const RunnerService&) = delete;
    RunnerService& operator=(const RunnerService&) = delete;

    base::MaybeError addToLoop();
    // The main process has closed its end (or ended).
    bool closed() const { return closed_; }
    // Requests taken and not yet answered: running or waiting for their group's turn.
    std::size_t inFlight() const { return inFlight_; }
    // Replies that the channel has not taken yet.
    std::size_t unsent() const { return unsent_.size(); }

private:
    void onEvents(std::uint32_t events) override;
    void readRequests();
    void onFrame(const channel::Frame& frame);
    void onRequest(std::string_view payload);
    void take(const channel::RunnerRequest& request);
    loop::Worker answer(channel::RunnerRequest request);
    void reply(channel::CommandAnswer answer);
    void sendWaiting();
    void updateInterest();
    void giveBackMemory();
    void expired() override;

    static constexpr std::chrono::seconds giveBackPause{1};

    int channel_;
    const channel::RunnerCatalogue& catalogue_;
    bool onLoop_ = false;
    std::uint32_t interest_ = 0;  // the events the channel is watched for now
    bool closed_ = false;
    std::size_t inFlight_ = 0;
    std::vector<std::deque<channel::RunnerRequest>> waiting_;  // per group, behind its running command
    std::vector<bool> running_;                                // per group
    std::size_t waitingCount_ = 0;
    std::deque<channel::CommandAnswer> unsent_;
    // The main process keeps at most one request of a group in flight; past this backlog of
    // waiting requests and unsent replies, no more requests are read until it shrinks.
    std::size_t backlogLimit_;
    loop::Clock::time_point lastGiveBack_{};
};

}  // namespace runner
