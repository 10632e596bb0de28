#include "http/resolver.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <optional>

#include "base/text.h"
#include "http/ares_channel.h"

namespace http {

// The record that c-ares holds for one lookup, from its start to its callback. It outlives the
// Lookup that started it when that one is let go; its callback then frees it and touches nothing
// else, since the frame that held the Lookup may be gone.
class PendingLookup {
public:
    explicit PendingLookup(Lookup* waiter) : waiter_(waiter) {}
    static void onAnswer(void* arg, int status, int timeouts, ares_addrinfo* info);

    Lookup* waiter_;
};

namespace {

// ares_cancel ends every lookup of the channel, so it is called only once none is awaited.
struct Census {
    std::size_t underWay = 0;  // records that c-ares holds
    std::size_t awaited = 0;   // of those, the ones that a Lookup still waits for
};
Census census;

struct FreeAddrinfo {
    void operator()(ares_addrinfo* info) const { ares_freeaddrinfo(info); }
};

LookupResult foundOne(base::IpAddress address) {
    LookupResult result;
    result.outcome = LookupResult::Outcome::found;
    result.addresses.push_back(std::move(address));
    return result;
}

LookupResult ended(LookupResult::Outcome outcome) {
    LookupResult result;
    result.outcome = outcome;
    return result;
}

// The names of this machine itself: never asked of a name server, whatever
// the hosts file says.
bool isLocalhost(std::string_view host) {
    if (host.ends_with('.')) {
        host.remove_suffix(1);
    }
    std::string lower = base::asciiLower(host);
    return lower == "localhost" || lower.ends_with(".localhost");
}

LookupResult loopback() {
    LookupResult result = foundOne(*base::parseIpAddress("127.0.0.1"));
    result.addresses.push_back(*base::parseIpAddress("::1"));
    return result;
}

std::optional<base::IpAddress> addressOf(const ares_addrinfo_node& node) {
    base::IpAddress address;
    char text[INET6_ADDRSTRLEN] = {};
    if (node.ai_family == AF_INET && node.ai_addrlen >= sizeof(sockaddr_in)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address.binary);
        std::memcpy(v4, node.ai_addr, sizeof(sockaddr_in));
        v4->sin_port = 0;
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else if (node.ai_family == AF_INET6 && node.ai_addrlen >= sizeof(sockaddr_in6)) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.binary);
        std::memcpy(v6, node.ai_addr, sizeof(sockaddr_in6));
        v6->sin6_port = 0;
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    } else {
        return std::nullopt;
    }
    address.text = text;
    return address;
}

LookupResult resultOf(int status, const ares_addrinfo* info) {
    switch (status) {
        case ARES_SUCCESS: {
            LookupResult result = ended(LookupResult::Outcome::notFound);
            for (const ares_addrinfo_node* node = info != nullptr ? info->nodes : nullptr; node != nullptr;
                 node = node->ai_next) {
                if (std::optional<base::IpAddress> address = addressOf(*node)) {
                    result.addresses.push_back(std::move(*address));
                }
            }
            if (!result.addresses.empty()) {
                result.outcome = LookupResult::Outcome::found;
            }
            return result;
        }
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME: return ended(LookupResult::Outcome::notFound);
        default: {
            LookupResult result = ended(LookupResult::Outcome::failed);
            result.reason = ares_strerror(status);
            return result;
        }
    }
}

}  // namespace

void PendingLookup::onAnswer(void* arg, int status, int, ares_addrinfo* info) {
    std::unique_ptr<PendingLookup> record(static_cast<PendingLookup*>(arg));
    std::unique_ptr<ares_addrinfo, FreeAddrinfo> owned(info);
    --census.underWay;
    if (record->waiter_ == nullptr) {
        return;  // let go: nobody waits, and the frame that waited may be gone
    }
    --census.awaited;
    record->waiter_->answered(resultOf(status, info));
}

base::Error lookupError(std::string_view host, const LookupResult& result) {
    std::string prefix = "lookup " + std::string(host) + ": ";
    switch (result.outcome) {
        case LookupResult::Outcome::notFound: return base::makeError(prefix + "no such host");
        case LookupResult::Outcome::timedOut: return base::makeError(prefix + "i/o timeout");
        case LookupResult::Outcome::found:
        case LookupResult::Outcome::failed: break;
    }
    return base::makeError(prefix + (result.reason.empty() ? "lookup failed" : result.reason));
}

Lookup::~Lookup() {
    loop::EventLoop::instance().cancel(*this);
    letGo();
}

bool Lookup::await_ready() {
    if (std::optional<base::IpAddress> literal = base::parseIpAddress(host_)) {
        result_ = foundOne(std::move(*literal));
    } else if (isLocalhost(host_)) {
        result_ = loopback();
    } else if (host_.empty() || host_.find('\0') != std::string::npos) {
        // c-ares takes the name up to its first NUL byte, which would look up another name.
        result_ = ended(LookupResult::Outcome::notFound);
    } else if (loop::now() >= deadline_) {
        result_ = ended(LookupResult::Outcome::timedOut);
    } else {
        return false;
    }
    done_ = true;
    return true;
}

bool Lookup::await_suspend(std::coroutine_handle<> waiting) {
    pending_ = new PendingLookup(this);
    ++census.underWay;
    ++census.awaited;
    AresChannel::instance().getAddresses(host_.c_str(), &PendingLookup::onAnswer, pending_);
    if (done_) {
        return false;  // answered at once: from the hosts file, or the channel could not be made
    }
    waiting_ = waiting;
    loop::EventLoop::instance().schedule(*this, deadline_);
    return true;
}

void Lookup::answered(LookupResult result) {
    pending_ = nullptr;
    loop::EventLoop::instance().cancel(*this);
    result_ = std::move(result);
    done_ = true;
    if (waiting_) {
        loop::EventLoop::instance().post(std::exchange(waiting_, {}));
    }
}

void Lookup::expired() {
    letGo();
    result_ = ended(LookupResult::Outcome::timedOut);
    done_ = true;
    loop::EventLoop::instance().post(std::exchange(waiting_, {}));
}

void Lookup::letGo() {
    if (pending_ == nullptr) {
        return;
    }
    pending_->waiter_ = nullptr;
    pending_ = nullptr;
    // Nobody waits for any lookup: those still under way are only a cost (sockets, retries).
    if (--census.awaited == 0 && census.underWay > 0) {
        AresChannel::instance().cancelAll();
    }
}

}  // namespace http
