#include "readiness.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/errno_text.h"
#include "base/log.h"
#include "base/unique_fd.h"

namespace {

// The manager's datagram socket, connected once while this process may still reach it: the
// notifications after that are sent as nobody when the service was started as root, and the
// socket's directory need not let nobody in.
struct Manager {
    bool named = false;  // NOTIFY_SOCKET is set
    base::UniqueFd socket;
    int failure = 0;  // why no socket could be connected
};

Manager& manager() {
    static Manager m;
    return m;
}

// A path, or "@" and the name of an abstract socket.
int connectTo(const char* name, base::UniqueFd& out) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length < 2) {
        return EAFNOSUPPORT;
    }
    if (length > sizeof address.sun_path) {
        return EINVAL;
    }
    std::memcpy(address.sun_path, name, length);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        return errno;
    }
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        return errno;
    }
    out = std::move(fd);
    return 0;
}

void notify(const char* state) {
    Manager& m = manager();
    if (!m.named) {
        return;
    }
    int failure = m.failure;
    if (failure == 0 && ::send(m.socket.get(), state, std::strlen(state), MSG_NOSIGNAL) < 0) {
        failure = errno;
    }
    if (failure != 0) {
        base::logLine("Unable to notify systemd of", state, base::systemError("sd_notify", failure));
    }
}

}  // namespace

void prepareReadiness() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    Manager& m = manager();
    if (name == nullptr || *name == '\0') {
        return;
    }
    m.named = true;
    m.failure = connectTo(name, m.socket);
}

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }
