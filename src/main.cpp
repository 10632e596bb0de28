#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "config/decode.h"
#include "config/read_file.h"
#include "config/validate.h"
#include "errno_text.h"
#include "log.h"
#include "monitor/supervisor.h"
#include "monitor/sync.h"
#include "monitor/thread.h"
#include "options.h"
#include "pftables/starter_client.h"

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

// Blocks until the first SIGINT; later ones stay absorbed by the handler.
void waitForInterrupt() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);

    char byte;
    for (;;) {
        // The wait itself is a poll(): a thread sanitizer hands a signal to its handler at once
        // only while the thread is in a call it knows to block, and read() is not one of them.
        pollfd entry{signalPipe[0], POLLIN, 0};
        if (::poll(&entry, 1, -1) < 0) {
            if (errno != EINTR) {
                return;  // as below
            }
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

}  // namespace

int main(int argc, char** argv) {
    // A standard error without a reader must end the process, whatever was inherited.
    ::signal(SIGPIPE, SIG_DFL);
    // An inherited ignored SIGCHLD would have the kernel reap pfctl before we learn its status.
    ::signal(SIGCHLD, SIG_DFL);

    logLine("Starting");

    Options options = parseOptions(std::vector<std::string>(argv, argv + argc));
    if (options.outcome != Options::Outcome::Run) {
        writeUnformatted(options.output);
        return options.outcome == Options::Outcome::Help ? 0 : 2;
    }

    // Shared with detached workers for the rest of the process, so never destroyed.
    auto* waitGroup = new WaitGroup;
    config::GroupTable conf;

    std::string content;
    if (MaybeError err = config::readConfigFile(options.confFileName, content)) {
        logFatalFormat("Configuration open error #%v ", *err);
    }
    if (MaybeError err = config::decodeConfiguration(content, conf)) {
        logFatalFormat("Configuration read error #%v", *err);
    }
    if (MaybeError err = config::validateConfiguration(conf)) {
        logFatal("Configuration error #", *err);
    }
    pftables::startStarter();  // while this is still the only thread

    auto* stopChannel = new StopChannel;
    // Made before any worker starts, so that nothing after stage 8 can fail for want of it.
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
        logFatal("Unable to create the signal pipe: ", Error{errnoText(errno)});
    }
    ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);

    useSystemFutexTable();
    for (const auto& [name, group] : conf) {
        logLine("Checking group", name, group);
        waitGroup->add();
        startWorker([name, group, waitGroup, stopChannel] { checkGroup(name, group, *waitGroup, *stopChannel); });
    }

    waitForInterrupt();
    logLine("Received signal", Signal{SIGINT});
    logLine("main closing stopChannel");
    stopChannel->close();
    waitGroup->wait();
    // Leave without running destructors: the HTTP client's thread may still be alive.
    ::_exit(0);
}
