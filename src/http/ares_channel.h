#pragma once

#include <ares.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "loop/event_loop.h"

namespace http {

// Where name lookups take their settings from. Empty fields are the system's: /etc/resolv.conf
// (with LOCALDOMAIN and RES_OPTIONS from the environment), /etc/hosts, and the order of
// /etc/nsswitch.conf.
struct ResolverSettings {
    std::string resolvConf;  // a resolv.conf to read instead
    std::string hosts;       // a hosts file to read instead; it is read before any name server
    std::string servers;     // "address:port,..." in place of the resolv.conf's name servers
};

// The process's one c-ares channel, driven by the loop: its sockets are in the epoll set, its
// retransmissions and timeouts on one loop timer. c-ares starts no thread and reads resolv.conf
// and the hosts file itself, without NSS. Every socket it opens is close-on-exec and non-blocking
// from birth, and what it sends goes with MSG_NOSIGNAL.
class AresChannel final : private loop::Timer {
public:
    // The channel of the process, made at its first lookup; it is never destroyed.
    static AresChannel& instance();

    AresChannel(const AresChannel&) = delete;
    AresChannel& operator=(const AresChannel&) = delete;

    // For tests and tools: the next lookup makes the channel anew with `settings`. Lookups under
    // way on the old one end at once with ARES_EDESTRUCTION.
    void configure(ResolverSettings settings);

    // Looks `name` up (A and AAAA). `done` is called once, from within c-ares: at once when the
    // answer needs no name server (or the channel cannot be made), else from a later turn.
    void getAddresses(const char* name, ares_addrinfo_callback done, void* arg);

    // Ends every lookup under way; each one's callback is called with ARES_ECANCELLED.
    void cancelAll();

    // Makes the channel now, reading resolv.conf while the process still may: before the
    // service leaves root. A channel that cannot be made is tried again at the next lookup.
    void prepare() {
        if (channel_ == nullptr) {
            make();
        }
    }

private:
    struct Socket;

    AresChannel();
    ~AresChannel();

    int make();
    void destroy();
    void process(int fd, std::uint32_t events);
    void expired() override;
    void rearm();
    void watch(int fd, bool readable, bool writable);
    void unwatch(int fd);

    static void onSocketState(void* self, ares_socket_t fd, int readable, int writable);
    static int onClose(ares_socket_t fd, void* self);

    ResolverSettings settings_;
    ares_channel channel_ = nullptr;
    std::unordered_map<int, std::unique_ptr<Socket>> sockets_;
    // Sockets taken out of the set, freed at the next turn: an event for one may still be in the
    // batch that the loop is handing out.
    std::vector<std::unique_ptr<Socket>> graveyard_;
};

}  // namespace http
