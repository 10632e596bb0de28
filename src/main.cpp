#include <fcntl.h>
#include <poll.h>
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
#include "config/decode.h"
#include "config/read_file.h"
#include "config/validate.h"
#include "monitor/pending_workers.h"
#include "monitor/supervisor.h"
#include "monitor/sync.h"
#include "monitor/thread.h"
#include "options.h"
#include "probes/registry.h"
#include "pftables/starter_client.h"
#include "pftables/update.h"
#include "readiness.h"

namespace {

// The self-pipe that carries SIGINT from the handler to the main thread. Its write end is
// non-blocking, so a full pipe drops further signals instead of blocking the handler.
int signalPipe[2] = {-1, -1};

void onInterrupt(int) {
    int saved = errno;
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// Blocks until the first SIGINT; later ones stay absorbed by the handler. Supervisors that got
// no thread yet are started again meanwhile.
void waitForInterrupt(monitor::PendingWorkers& supervisors) {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    notifyReady();

    char byte;
    for (;;) {
        // The wait itself is a poll(): a thread sanitizer hands a signal to its handler at once
        // only while the thread is in a call it knows to block, and read() is not one of them.
        pollfd entry{signalPipe[0], POLLIN, 0};
        int timeout = -1;
        if (auto due = supervisors.due()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(&entry, 1, timeout);
        if (ready < 0) {
            if (errno != EINTR) {
                return;  // as below
            }
            continue;
        }
        if (ready == 0) {
            supervisors.retry();
            continue;
        }
        ssize_t n = ::read(signalPipe[0], &byte, 1);
        if (n == 1) {
            return;
        }
        if (n < 0 && errno != EINTR) {
            return;  // cannot happen on a valid pipe; stopping beats waiting for ever
        }
    }
}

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

}  // namespace

int main(int argc, char** argv) {
    fillClosedStandardDescriptors();
    // A blocked SIGINT would never stop us, a blocked SIGPIPE would leave us writing into a pipe
    // without a reader. Every thread inherits this mask.
    sigset_t needed;
    sigemptyset(&needed);
    sigaddset(&needed, SIGINT);
    sigaddset(&needed, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &needed, nullptr);
    // A standard error without a reader must end the process, whatever was inherited.
    ::signal(SIGPIPE, SIG_DFL);
    // An inherited ignored SIGCHLD would have the kernel reap pfctl before we learn its status.
    ::signal(SIGCHLD, SIG_DFL);
    raiseDescriptorLimit();

    base::logLine("Starting");

    Options options = parseOptions(std::vector<std::string>(argv, argv + argc));
    if (options.outcome != Options::Outcome::Run) {
        base::writeUnformatted(options.output);
        return options.outcome == Options::Outcome::Help ? 0 : 2;
    }

    // Shared with detached workers for the rest of the process, so never destroyed.
    auto* waitGroup = new monitor::WaitGroup;

    auto content = config::readConfigFile(options.confFileName);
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
    pftables::startStarter();  // while this is still the only thread
    std::set<probes::Kind> kinds;
    for (const config::GroupPlan& group : *plan) {
        kinds.insert(group.probe.kind);
    }
    for (probes::Kind kind : kinds) {
        probes::prepareProbes(kind);  // once per type, before any probing thread opens a socket
    }

    auto* stopChannel = new monitor::StopChannel;
    // Made before any worker starts, so that nothing after stage 8 can fail for want of it.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        base::logFatal("Unable to create the signal pipe: ", base::Error{base::errnoText(errno)});
    }
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);

    monitor::useSystemFutexTable();
    // A group whose supervisor gets no thread is started again later, as its checkers would be:
    // the groups already started are probing and changing tables, and ending them all would only
    // begin a restart loop under the same limit.
    monitor::PendingWorkers supervisors(*waitGroup);
    for (const config::GroupPlan& group : *plan) {
        base::logLine("Checking group", group.name, config::render(group.record));
        supervisors.start("checkGroup " + group.name, [group, waitGroup, stopChannel] {
            monitor::checkGroup(group, pftables::updateTables, *waitGroup, *stopChannel);
        });
    }

    waitForInterrupt(supervisors);
    base::logLine("Received signal", base::Signal{SIGINT});
    notifyStopping();
    base::logLine("main closing stopChannel");
    stopChannel->close();
    waitGroup->wait();
    // Leave without running destructors: the HTTP client's thread may still be alive.
    ::_exit(0);
}
