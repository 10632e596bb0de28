#include "monitor/dial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "errno_text.h"

namespace monitor {

namespace {

// A socket address for a literal IPv4 address, else a literal IPv6 address.
bool parseAddress(const std::string& host, sockaddr_storage& addr, socklen_t& length) {
    std::memset(&addr, 0, sizeof addr);
    if (host.find('\0') != std::string::npos) {
        return false;  // inet_pton would read only the part before it
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void setPort(sockaddr_storage& addr, std::uint16_t port) {
    if (addr.ss_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
    }
}

// Waits until the connect started on `fd` has finished or the deadline has passed.
MaybeError awaitConnect(int fd, Deadline deadline, const std::string& endpoint) {
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return makeError("dial tcp " + endpoint + ": i/o timeout");
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, pollTimeout(deadline));
        if (ready < 0 && errno != EINTR) {
            return makeError("dial tcp " + endpoint + ": connect: " + errnoText(errno));
        }
        if (ready > 0) {
            int failure = 0;
            socklen_t size = sizeof failure;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0) {
                failure = errno;
            }
            if (failure != 0) {
                return makeError("dial tcp " + endpoint + ": connect: " + errnoText(failure));
            }
            return std::nullopt;
        }
    }
}

}  // namespace

Deadline deadlineAfter(std::int64_t seconds) {
    auto now = std::chrono::steady_clock::now();
    if (seconds <= 0) {
        return now;
    }
    // A century is beyond any probe; it keeps the sum far from the clock's limit.
    constexpr std::int64_t ceiling = std::int64_t{100} * 365 * 24 * 3600;
    return now + std::chrono::seconds(seconds < ceiling ? seconds : ceiling);
}

std::string endpointText(const std::string& host, std::int64_t port) {
    bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int pollTimeout(Deadline deadline) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms < INT_MAX ? static_cast<int>(ms) : INT_MAX;
}

MaybeError dial(const std::string& host, std::int64_t port, Deadline deadline, UniqueFd& conn) {
    std::string endpoint = endpointText(host, port);
    sockaddr_storage addr;
    socklen_t length = 0;
    // The address is checked before the port: only a valid one goes into a message.
    if (!parseAddress(host, addr, length)) {
        return makeError("dial tcp: invalid IP address");
    }
    if (port < 0 || port > 65535) {
        return makeError("dial tcp " + endpoint + ": invalid port");
    }
    setPort(addr, static_cast<std::uint16_t>(port));
    if (std::chrono::steady_clock::now() >= deadline) {
        return makeError("dial tcp " + endpoint + ": i/o timeout");
    }
    UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return makeError("dial tcp " + endpoint + ": socket: " + errnoText(errno));
    }
    // A non-blocking connect interrupted by a signal goes on in the background, as if
    // it were in progress.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) < 0 && errno != EINPROGRESS &&
        errno != EINTR) {
        return makeError("dial tcp " + endpoint + ": connect: " + errnoText(errno));
    }
    if (MaybeError err = awaitConnect(fd.get(), deadline, endpoint)) {
        return err;
    }
    conn = std::move(fd);
    return std::nullopt;
}

}  // namespace monitor
