#include "http/ares_channel.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

namespace http {

namespace {

// With socket functions of ours c-ares sets no option of its own: non-blocking is ours to ask
// for, and close-on-exec comes with the socket, never a moment after it.
ares_socket_t makeSocket(int domain, int type, int protocol, void*) {
    return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}

int connectSocket(ares_socket_t fd, const sockaddr* address, ares_socklen_t length, void*) {
    return ::connect(fd, address, length);
}

ares_ssize_t receiveFrom(ares_socket_t fd, void* buffer, size_t length, int flags, sockaddr* from,
                         ares_socklen_t* fromLength, void*) {
    return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

// A name server that closes its TCP connection must not end the service with SIGPIPE.
ares_ssize_t sendVector(ares_socket_t fd, const iovec* parts, int count, void*) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
}

// c-ares counts in microseconds, the loop in its own clock; rounded up, so that the timer never
// fires before c-ares sees the time as come and the loop does not spin until it does.
loop::Clock::duration untilDue(const timeval& left) {
    auto micros = std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    return std::chrono::ceil<std::chrono::milliseconds>(micros);
}

}  // namespace

struct AresChannel::Socket final : loop::IoHandler {
    AresChannel* channel = nullptr;
    int fd = -1;
    bool active = true;
    void onEvents(std::uint32_t events) override {
        if (active) {
            channel->process(fd, events);
        }
    }
};

AresChannel& AresChannel::instance() {
    static AresChannel* made = new AresChannel;  // never destroyed: lookups may outlive main's frame
    return *made;
}

AresChannel::AresChannel() {
    loop::EventLoop::instance().onTurn([this] { graveyard_.clear(); });
}

AresChannel::~AresChannel() { destroy(); }

void AresChannel::configure(ResolverSettings settings) {
    destroy();
    settings_ = std::move(settings);
    if (!settings_.hosts.empty()) {
        // The one way c-ares 1.18 reads another hosts file: from the environment, for the
        // lookups that ask for it (ARES_AI_ENVHOSTS); the loop's thread is the only one.
        ::setenv("CARES_HOSTS", settings_.hosts.c_str(), 1);
    }
}

int AresChannel::make() {
    static const int initialised = ares_library_init(ARES_LIB_INIT_ALL);
    if (initialised != ARES_SUCCESS) {
        return initialised;
    }
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &AresChannel::onSocketState;
    options.sock_state_cb_data = this;
    if (!settings_.resolvConf.empty()) {
        options.resolvconf_path = settings_.resolvConf.data();
        mask |= ARES_OPT_RESOLVCONF;
    }
    char filesThenDns[] = "fb";
    if (!settings_.hosts.empty()) {
        // Whatever the machine's nsswitch.conf says: a hosts file named here is meant to be read.
        options.lookups = filesThenDns;
        mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel made = nullptr;
    int status = ares_init_options(&made, &options, mask);
    if (status != ARES_SUCCESS) {
        return status;
    }
    static const ares_socket_functions functions{makeSocket, &AresChannel::onClose, connectSocket, receiveFrom,
                                                 sendVector};
    ares_set_socket_functions(made, &functions, this);
    if (!settings_.servers.empty()) {
        status = ares_set_servers_ports_csv(made, settings_.servers.c_str());
        if (status != ARES_SUCCESS) {
            ares_destroy(made);
            return status;
        }
    }
    channel_ = made;
    return ARES_SUCCESS;
}

void AresChannel::destroy() {
    if (channel_ != nullptr) {
        // Closes every socket through onClose, which takes it out of the set first.
        ares_destroy(channel_);
        channel_ = nullptr;
    }
    loop::EventLoop::instance().cancel(*this);
}

void AresChannel::getAddresses(const char* name, ares_addrinfo_callback done, void* arg) {
    if (channel_ == nullptr) {
        // Tried again at every lookup until it works: nothing is kept of a channel that failed.
        int status = make();
        if (status != ARES_SUCCESS) {
            done(arg, status, 0, nullptr);
            return;
        }
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = settings_.hosts.empty() ? 0 : ARES_AI_ENVHOSTS;
    ares_getaddrinfo(channel_, name, nullptr, &hints, done, arg);
    rearm();
}

void AresChannel::cancelAll() {
    if (channel_ != nullptr) {
        ares_cancel(channel_);
        rearm();
    }
}

void AresChannel::process(int fd, std::uint32_t events) {
    // An error or a hang-up is handed over as readable: the read that follows reports it.
    ares_socket_t readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0 ? fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 ? fd : ARES_SOCKET_BAD;
    ares_process_fd(channel_, readable, writable);
    rearm();
}

void AresChannel::expired() {
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    rearm();
}

void AresChannel::rearm() {
    loop::EventLoop& events = loop::EventLoop::instance();
    timeval left{};
    if (channel_ == nullptr || ares_timeout(channel_, nullptr, &left) == nullptr) {
        events.cancel(*this);
        return;
    }
    events.schedule(*this, loop::now() + untilDue(left));
}

void AresChannel::watch(int fd, bool readable, bool writable) {
    loop::EventLoop& events = loop::EventLoop::instance();
    std::uint32_t wanted = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    auto found = sockets_.find(fd);
    if (found != sockets_.end()) {
        events.modify(fd, wanted, found->second.get());
        return;
    }
    auto socket = std::make_unique<Socket>();
    socket->channel = this;
    socket->fd = fd;
    // A socket that cannot be watched is never read: its queries end at c-ares' own timeout.
    if (!events.add(fd, wanted, socket.get())) {
        sockets_.emplace(fd, std::move(socket));
    }
}

void AresChannel::unwatch(int fd) {
    auto found = sockets_.find(fd);
    if (found == sockets_.end()) {
        return;
    }
    loop::EventLoop::instance().remove(fd);
    found->second->active = false;
    graveyard_.push_back(std::move(found->second));
    sockets_.erase(found);
}

void AresChannel::onSocketState(void* self, ares_socket_t fd, int readable, int writable) {
    auto* channel = static_cast<AresChannel*>(self);
    if (readable == 0 && writable == 0) {
        channel->unwatch(fd);
    } else {
        channel->watch(fd, readable != 0, writable != 0);
    }
}

// Out of the epoll set before the number can name another descriptor.
int AresChannel::onClose(ares_socket_t fd, void* self) {
    static_cast<AresChannel*>(self)->unwatch(fd);
    return ::close(fd);
}

}  // namespace http
