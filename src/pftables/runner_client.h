#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "loop/event_loop.h"
#include "loop/task.h"
#include "pftables/command_runner.h"
#include "pftables/runner_protocol.h"

namespace pftables {

// The main process's side of the channel to the command runner: each request goes out as one
// datagram (queued while the channel is full), and each reply wakes only the worker that asked,
// found by the request's id. Should the runner end, that is logged once, and every command asked
// for then or later fails at once as not started.
class CommandRunner final : private loop::IoHandler {
public:
    CommandRunner(RunnerProcess process, RunnerCatalogue catalogue);
    ~CommandRunner();
    CommandRunner(const CommandRunner&) = delete;
    CommandRunner& operator=(const CommandRunner&) = delete;

    // Puts the channel on the loop: call once the loop exists, before the first request.
    base::MaybeError watch();

    // The runner's pid, and its wait status once the main process's reaper took it.
    pid_t pid() const { return pid_; }
    void reaped(int status) { waitStatus_ = status; }

    // The index of `host` among the addresses of `group`, or one past them when it is not one.
    std::uint32_t hostIndex(std::uint32_t group, const std::string& host) const;

    // Asks for "pfctl -t TABLE -T add|del HOST" of the group and waits on the loop for its reply.
    loop::Task<CommandAnswer> run(std::uint32_t group, std::uint32_t table, std::uint32_t host, Operation operation);

private:
    struct Pending {
        CommandAnswer reply;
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
        explicit Writable(CommandRunner& owner) : owner_(owner) {}
        void onEvents(std::uint32_t) override { owner_.flush(); }

    private:
        CommandRunner& owner_;
    };

    void onEvents(std::uint32_t events) override;
    void flush();
    void deliver(CommandAnswer reply);
    void lose();

    base::UniqueFd channel_;
    base::UniqueFd writer_;  // the channel again, watched for room only while requests wait
    pid_t pid_;
    std::optional<int> waitStatus_;
    RunnerCatalogue catalogue_;
    Writable writable_{*this};
    bool watched_ = false;
    bool writerWatched_ = false;
    bool lost_ = false;
    std::uint32_t nextId_ = 0;
    std::deque<RunnerRequest> queue_;
    std::unordered_map<std::uint32_t, Pending*> pending_;
};

}  // namespace pftables
