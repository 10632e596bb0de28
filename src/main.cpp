#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/signal_fd.h"
#include "base/unique_fd.h"
#include "child_reaper.h"
#include "config/decode.h"
#include "config/read_file.h"
#include "config/validate.h"
#include "confine/privileges.h"
#include "confine/prober.h"
#include "loop/event_loop.h"
#include "monitor/supervisor.h"
#include "monitor/sync.h"
#include "options.h"
#include "pftables/runner_client.h"
#include "pftables/update.h"
#include "probes/registry.h"
#include "readiness.h"
#include "runner/child_start.h"

namespace {

// SIGINT, taken over through a signalfd on the loop once every group has started: the first one
// begins the stop sequence; later ones stay pending, coalesced, and hurry nothing.
class Interrupts final : private loop::IoHandler {
public:
    // The signalfd, watched by the loop. Made before any worker starts: a failure here is
    // fatal, and once the groups have started nothing may be.
    base::MaybeError prepare() {
        fd_ = base::openSignalFd(SIGINT);
        if (!fd_.valid()) {
            return base::systemError("signalfd", errno);
        }
        return loop::EventLoop::instance().add(fd_.get(), EPOLLIN, this);
    }

    // From now on SIGINT is no longer delivered by default but read from the signalfd.
    void takeOver() { base::blockSignal(SIGINT); }

    bool received() const { return received_; }

private:
    void onEvents(std::uint32_t) override {
        if (base::drainSignalFd(fd_.get()) > 0) {
            received_ = true;
        }
    }

    base::UniqueFd fd_;
    bool received_ = false;
};

// A standard descriptor left closed by whoever started us would be handed to the next thing we
// open: the signal pipe would take 0 and 2, and the first log record would read as SIGINT.
void fillClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // Every lower number is taken by now, so the open lands on fd itself.
        if (::open("/dev/null", O_RDWR | O_CLOEXEC) < 0) {
            base::logFatal("Unable to open /dev/null as descriptor ", fd, ": ", base::Error{base::errnoText(errno)});
        }
    }
}

// Thousands of probes hold a socket each; the hard limit is what the administrator allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);  // refused only for an unlimited hard limit; then we keep ours
    }
}

// Signals as the service needs them, whatever it inherited.
void resetInheritedSignals() {
    // A blocked SIGINT would never stop us before SIGINT is taken over, a blocked SIGPIPE would
    // leave us writing into a pipe without a reader, and a blocked SIGTERM or SIGHUP would not end
    // us at once.
    sigset_t needed;
    sigemptyset(&needed);
    for (int signal : {SIGINT, SIGPIPE, SIGTERM, SIGHUP}) {
        sigaddset(&needed, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &needed, nullptr);
    // A standard error without a reader must end the process, and so must SIGTERM, whatever was
    // inherited. An ignored SIGHUP stays ignored: that is what nohup asks for.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // An inherited ignored SIGCHLD would have the kernel reap the command runner, and pfctl in it,
    // before their status is learnt.
    ::signal(SIGCHLD, SIG_DFL);
}

// The configuration file read, decoded and validated into the plan; any failure is fatal.
config::Plan readPlan(const std::string& confFileName) {
    auto content = config::readConfigFile(confFileName);
    if (!content) {
        base::logFatalFormat("Configuration open error #%v ", content.error());
    }
    auto conf = config::decodeConfiguration(*content);
    if (!conf) {
        base::logFatalFormat("Configuration read error #%v", conf.error());
    }
    auto plan = config::validateConfiguration(*conf);
    if (!plan) {
        base::logFatal("Configuration error #", plan.error());
    }
    return std::move(*plan);
}

// The command runner, the one process that keeps CAP_NET_ADMIN, forked before the configuration
// is read (it shares none of the memory that takes), the loop, a thread or a socket of ours
// exists. Any failure is fatal, reported once the configuration has been found good.
pftables::RunnerProcess startRunner() {
    auto runner = pftables::startCommandRunner();
    if (!runner) {
        base::logFatal("Unable to start the command runner: ", runner.error());
    }
    return std::move(*runner);
}

// The runner given what it may run. Any failure is fatal.
void readyRunner(const pftables::RunnerProcess& runner, const channel::RunnerCatalogue& catalogue) {
    if (auto err = pftables::readyCommandRunner(runner, catalogue)) {
        base::logFatal("Unable to start the command runner: ", *err);
    }
}

// From here on this process holds no capability and, started as root, no longer root's uid,
// while it reads what servers send. Any failure is fatal.
void dropPrivileges() {
    if (auto err = confine::dropAllPrivileges()) {
        base::logFatal("Unable to drop privileges: ", *err);
    }
}

// What the runner may run: each group's tables and addresses, by index.
channel::RunnerCatalogue catalogueOf(const config::Plan& plan) {
    channel::RunnerCatalogue catalogue;
    for (const config::GroupPlan& group : plan) {
        channel::RunnerGroup& entry = catalogue.emplace_back();
        entry.tables = group.tables;
        for (const base::IpAddress& host : group.hosts) {
            entry.hosts.push_back(host.text);
        }
    }
    return catalogue;
}

// Readies each probe type in use once, before any probe opens a socket.
void prepareProbeTypes(const config::Plan& plan) {
    std::set<const probes::ProbeType*> types;
    for (const config::GroupPlan& group : plan) {
        types.insert(group.probe.type);
    }
    for (const probes::ProbeType* type : types) {
        probes::prepareProbes(*type);
    }
}

// One supervisor per group, each handed the table updater of its own group.
void startGroups(const config::Plan& plan, pftables::RunnerClient& runner, monitor::WaitGroup& waitGroup,
                 monitor::StopChannel& stopChannel) {
    for (std::uint32_t index = 0; index < plan.size(); ++index) {
        const config::GroupPlan& group = plan[index];
        base::logLine("Checking group", group.name, config::render(group));
        // The plan outlives every worker: the texts of the failure lines are read from it.
        auto updateTables = [&runner, &group, index](std::uint32_t host, std::int64_t status) {
            return pftables::updateTables(runner, index, host, status, group.tables, group.hosts[host].text);
        };
        waitGroup.spawn(monitor::checkGroup(group, updateTables, waitGroup, stopChannel));
    }
}

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardDescriptors();
    resetInheritedSignals();
    runner::keepStartingDescriptorLimit();  // for the commands, before ours is raised
    raiseDescriptorLimit();

    base::logLine("Starting");

    Options options = parseOptions(std::vector<std::string>(argv, argv + argc));
    if (options.action != Options::Action::Run) {
        base::writeUnformatted(options.output);
        return options.action == Options::Action::Help ? 0 : 2;
    }

    monitor::WaitGroup waitGroup;
    pftables::RunnerProcess runnerProcess = startRunner();
    const config::Plan plan = readPlan(options.confFileName);
    readyRunner(runnerProcess, catalogueOf(plan));
    // Whatever the probe types read once (the trusted authorities), and the manager's socket, are
    // reached while what only root may reach still can be.
    prepareProbeTypes(plan);
    prepareReadiness();
    dropPrivileges();
    pftables::RunnerClient runner(std::move(runnerProcess));
    loop::EventLoop& events = loop::EventLoop::instance();
    if (auto err = runner.addToLoop()) {
        base::logFatal("Unable to watch the command runner: ", *err);
    }
    ChildReaper reaper(runner);
    if (auto err = reaper.prepare()) {
        base::logFatal("Unable to wait for ended children: ", *err);
    }
    Interrupts interrupts;
    if (auto err = interrupts.prepare()) {
        base::logFatal("Unable to wait for SIGINT: ", *err);
    }
    // Before the first byte from a server is read: what a fault in that reading could still do
    // is what the loop and the probes need, and no more.
    if (auto err = confine::confineProber(runner.pid())) {
        base::logFatal("Unable to confine the main process: ", *err);
    }

    monitor::StopChannel stopChannel;
    startGroups(plan, runner, waitGroup, stopChannel);

    interrupts.takeOver();
    notifyReady();
    events.runUntil([&] { return interrupts.received(); });
    base::logLine("Received signal", base::Signal{SIGINT});
    notifyStopping();
    base::logLine("main closing stopChannel");
    stopChannel.give();
    events.run(waitGroup.join());
    // Leave without running destructors: the pooled connections, TLS and the resolver end with
    // the process.
    ::_exit(0);
}
