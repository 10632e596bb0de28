/*
 * Opens a TCP connection from a coroutine without blocking the event loop, and names the endpoint
 * in each failure. The port and the deadline are tested before a socket is made; then a
 * non-blocking connect is started and the coroutine sleeps until the socket reports an event or
 * the deadline passes.
 */
#include "net/dial.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "loop/awaitables.h"

namespace net {

std::string endpointText(const base::IpAddress& address, std::int64_t port) {
    return (address.v6() ? "[" + address.text + "]" : address.text) + ":" + std::to_string(port);
}

// `address` is held by reference across the wait, so the caller must keep it alive until the task
// has ended.
loop::Task<base::Result<base::UniqueFd>> dial(const base::IpAddress& address, std::int64_t port,
                                              base::Deadline deadline) {
    auto failed = [&](const std::string& what) {
        return base::makeError("dial tcp " + endpointText(address, port) + ": " + what);
    };
    if (port < 0 || port > 65535) {
        co_return failed("invalid port");
    }
    sockaddr_storage addr;
    // The range test above keeps this cast from wrapping: 65558 would otherwise become port 22.
    socklen_t length = base::socketAddress(address, static_cast<std::uint16_t>(port), addr);
    if (loop::now() >= deadline) {
        co_return failed("i/o timeout");
    }
    base::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        co_return failed("socket: " + base::errnoText(errno));
    }
    // EINPROGRESS is the normal answer here: the outcome comes later, with the socket's events.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) < 0 && errno != EINPROGRESS) {
        co_return failed("connect: " + base::errnoText(errno));
    }
    {
        loop::Watched watched(fd.get());
        // Awaited into a local: g++ 12 loses the resumption of a co_await in a switch condition.
        const loop::Watched::Wait outcome = co_await watched.until(EPOLLOUT, deadline);
        if (outcome == loop::Watched::Wait::timedOut) {
            co_return failed("i/o timeout");
        }
        if (outcome == loop::Watched::Wait::failed) {
            co_return failed("connect: " + watched.failure()->message);
        }
        // Writable with no error or hang-up: the connect succeeded, and there is nothing to ask.
        if ((watched.lastEvents() & (EPOLLERR | EPOLLHUP)) == 0) {
            co_return std::move(fd);
        }
    }
    // An error or hang-up event does not say why; SO_ERROR holds the connect's own errno, such as
    // ECONNREFUSED. Zero still counts as connected.
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) < 0) {
        failure = errno;
    }
    if (failure != 0) {
        co_return failed("connect: " + base::errnoText(failure));
    }
    co_return std::move(fd);
}

}  // namespace net
