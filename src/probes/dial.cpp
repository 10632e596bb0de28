#include "probes/dial.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace probes {

namespace {

// Waits until the connect started on `fd` has finished or the deadline has passed.
base::MaybeError awaitConnect(int fd, base::Deadline deadline, const std::string& endpoint) {
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return base::makeError("dial tcp " + endpoint + ": i/o timeout");
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, base::pollTimeout(deadline));
        if (ready < 0 && errno != EINTR) {
            return base::makeError("dial tcp " + endpoint + ": connect: " + base::errnoText(errno));
        }
        if (ready > 0) {
            int failure = 0;
            socklen_t size = sizeof failure;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0) {
                failure = errno;
            }
            if (failure != 0) {
                return base::makeError("dial tcp " + endpoint + ": connect: " + base::errnoText(failure));
            }
            return std::nullopt;
        }
    }
}

}  // namespace

std::string endpointText(const base::IpAddress& address, std::int64_t port) {
    return (address.v6() ? "[" + address.text + "]" : address.text) + ":" + std::to_string(port);
}

base::Result<base::UniqueFd> dial(const base::IpAddress& address, std::int64_t port, base::Deadline deadline) {
    std::string endpoint = endpointText(address, port);
    if (port < 0 || port > 65535) {
        return base::makeError("dial tcp " + endpoint + ": invalid port");
    }
    sockaddr_storage addr;
    socklen_t length = base::socketAddress(address, static_cast<std::uint16_t>(port), addr);
    if (std::chrono::steady_clock::now() >= deadline) {
        return base::makeError("dial tcp " + endpoint + ": i/o timeout");
    }
    base::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return base::makeError("dial tcp " + endpoint + ": socket: " + base::errnoText(errno));
    }
    // A non-blocking connect interrupted by a signal goes on in the background, as if
    // it were in progress.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) < 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        return base::makeError("dial tcp " + endpoint + ": connect: " + base::errnoText(errno));
    }
    if (base::MaybeError err = awaitConnect(fd.get(), deadline, endpoint)) {
        return *err;
    }
    return fd;
}

}  // namespace probes
