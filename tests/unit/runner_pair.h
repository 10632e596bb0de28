// A command runner served in this process, on the test's loop, over a socketpair: the runner's
// side of the channel (RunnerService) and the main process's (RunnerClient) as the service has
// them, without the fork.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>

#include "base/unique_fd.h"
#include "pftables/runner_client.h"
#include "runner/service.h"

namespace scratch {

// The two ends of a channel, as the fork leaves them.
struct Channel {
    Channel() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        mainEnd.reset(ends[0]);
        runnerEnd.reset(ends[1]);
    }
    base::UniqueFd mainEnd;
    base::UniqueFd runnerEnd;
};

class RunnerPair {
public:
    explicit RunnerPair(channel::RunnerCatalogue catalogue) : catalogue_(std::move(catalogue)) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        runnerEnd_.reset(ends[1]);
        service_ = std::make_unique<runner::RunnerService>(runnerEnd_.get(), catalogue_);
        EXPECT_FALSE(service_->addToLoop());
        client_ = std::make_unique<pftables::RunnerClient>(pftables::RunnerProcess{base::UniqueFd(ends[0]), -1});
        EXPECT_FALSE(client_->addToLoop());
    }

    pftables::RunnerClient& client() { return *client_; }
    runner::RunnerService& service() { return *service_; }

private:
    channel::RunnerCatalogue catalogue_;
    base::UniqueFd runnerEnd_;
    std::unique_ptr<runner::RunnerService> service_;
    std::unique_ptr<pftables::RunnerClient> client_;
};

}  // namespace scratch
