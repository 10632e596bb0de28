#include "runner/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "channel/runner_protocol.h"
#include "confine/runner_filter.h"
#include "loop/event_loop.h"
#include "runner/capabilities.h"
#include "runner/leftovers.h"
#include "runner/service.h"

namespace runner {

namespace {

// The catalogue that the main process hands over once it has read the configuration.
base::Result<channel::RunnerCatalogue> receiveCatalogue(int channel) {
    std::vector<unsigned char> buffer(channel::frameHeaderSize + channel::largestCataloguePiece);
    const auto sizeFrame =
        channel::receiveExpected(channel, channel::FrameType::catalogueSize, buffer.data(), buffer.size());
    const auto total = sizeFrame ? channel::readCatalogueSize(*sizeFrame) : std::nullopt;
    if (!total) {
        return base::makeError("no catalogue came");
    }
    std::string bytes;
    bytes.reserve(*total);
    while (bytes.size() < *total) {
        const std::size_t piece = std::min<std::size_t>(channel::largestCataloguePiece, *total - bytes.size());
        const auto payload =
            channel::receiveExpected(channel, channel::FrameType::cataloguePiece, buffer.data(), buffer.size());
        if (!payload || payload->size() != piece) {
            return base::makeError("the catalogue came short");
        }
        bytes += *payload;
    }
    auto catalogue = channel::decodeCatalogue(bytes);
    if (!catalogue) {
        return base::makeError("the catalogue came malformed");
    }
    return std::move(*catalogue);
}

void sendGreeting(int channel, const base::MaybeError& failure) {
    channel::Greeting greeting;
    greeting.ready = failure ? 0 : 1;
    if (failure) {
        std::strncpy(greeting.reason, failure->message.c_str(), sizeof greeting.reason - 1);
    }
    channel::sendFrame(channel, channel::FrameType::greeting, &greeting, sizeof greeting, channel::Blocking::wait);
}

// Everything but the channel closed, and the null device on standard input, output and error
// (under systemd, output and error are sockets to the journal): the runner holds no socket but
// its channel, nothing the service opened, and writes nowhere; what goes wrong in it before it
// is ready reaches the main process as its greeting or as its end.
base::MaybeError keepOnlyChannel(int channel) {
    if (::syscall(SYS_close_range, 3, channel - 1, 0) != 0 || ::syscall(SYS_close_range, channel + 1, ~0u, 0) != 0) {
        return base::systemError("close_range", errno);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return base::systemError("open /dev/null", errno);
    }
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(null, target) < 0) {
            return base::systemError("dup2", errno);
        }
    }
    ::close(null);
    return std::nullopt;
}

// Once the main process has gone, whatever its commands were doing is ended with them.
constexpr std::chrono::milliseconds lastReapBound{5000};

}  // namespace

void runRunner(int channel) {
    // Ctrl-C reaches the whole process group: the main process's stop sequence decides, and its
    // last commands must still finish.
    ::signal(SIGINT, SIG_IGN);
    // No core dump or ptrace of a process with CAP_NET_ADMIN by its unprivileged sibling.
    ::prctl(PR_SET_DUMPABLE, 0);
    base::MaybeError failure = keepOnlyChannel(channel);
    if (!failure) {
        failure = keepOnlyNetAdmin();
    }
    // What a command leaves behind comes to the runner, to be ended and reaped.
    becomeSubreaper();
    // Every pfctl inherits it, so only what no pfctl needs is refused.
    if (!failure) {
        failure = confine::loadRunnerFilter();
    }
    channel::RunnerCatalogue catalogue;
    if (!failure) {
        auto received = receiveCatalogue(channel);
        if (received) {
            catalogue = std::move(*received);
        } else {
            failure = received.error();
        }
    }
    RunnerService service(channel, catalogue);
    if (!failure) {
        failure = service.addToLoop();
    }
    sendGreeting(channel, failure);
    if (failure) {
        ::_exit(1);
    }
    loop::EventLoop::instance().runUntil([&] { return service.closed(); });
    // Nothing is in flight once the main process has closed its end after its stop sequence;
    // should it have ended otherwise (killed), every running command and all it started end
    // here, and are reaped, before this process does.
    endEveryChild(lastReapBound);
    ::_exit(0);
}

}  // namespace runner
