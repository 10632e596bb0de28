#pragma once

#include <sys/types.h>

#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/unique_fd.h"
#include "channel/runner_protocol.h"
#include "loop/event_loop.h"
#include "loop/task.h"

namespace pftables {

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
base::MaybeError readyCommandRunner(const RunnerProcess& runner, const channel::RunnerCatalogue& catalogue);

// The main process's side of the channel to the command runner: each request goes out as one
// datagram (queued while the channel is full), and each reply wakes only the worker that asked,
// found by the request's id. Should the runner end, that is logged once, and every command asked
// for then or later fails at once as not started.
class RunnerClient final : private loop::IoHandler {
public:
    explicit RunnerClient(RunnerProcess process);
    ~RunnerClient();
    RunnerClient(const RunnerClient&) = delete;
    RunnerClient& operator=(const RunnerClient&) = delete;

    // Puts the channel on the loop: call once the loop exists, before the first request.
    base::MaybeError addToLoop();

    // The runner's pid, and its wait status once the main process's reaper took it.
    pid_t pid() const { return pid_; }
    void reaped(int status) { waitStatus_ = status; }

    // Asks for "pfctl -t TABLE -T add|del HOST" of the group and waits on the loop for its reply.
    loop::Task<channel::CommandAnswer> run(std::uint32_t group, std::uint32_t table, std::uint32_t host,
                                           channel::Operation operation);

private:
    struct Pending {
        channel::CommandAnswer reply;
        bool answered = false;
        std::coroutine_handle<> waiting;
    };
    struct Answer {
        Pending& pending;
        bool await_ready() const { return pending.answered; }
        void await_suspend(std::coroutine_handle<> waiting) { pending.waiting = waiting; }
        void await_resume() const {}
    };
    // Told when the channel takes more, while requests are queued.
    class Writable final : public loop::IoHandler {
    public:
        explicit Writable(RunnerClient& owner) : owner_(owner) {}
        void onEvents(std::uint32_t) override { owner_.flush(); }

    private:
        RunnerClient& owner_;
    };

    void onEvents(std::uint32_t events) override;
    void onFrame(const channel::Frame& frame);
    void flush();
    void deliver(channel::CommandAnswer reply);
    void lose();

    base::UniqueFd channel_;
    base::UniqueFd writer_;  // the channel again, watched for room only while requests wait
    pid_t pid_;
    std::optional<int> waitStatus_;
    Writable writable_{*this};
    bool onLoop_ = false;
    bool writerOnLoop_ = false;
    bool lost_ = false;
    std::uint32_t nextId_ = 0;
    std::deque<channel::RunnerRequest> queue_;
    std::unordered_map<std::uint32_t, Pending*> pending_;
};

}  // namespace pftables
