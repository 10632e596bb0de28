#include "transaction.h"

#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "netlink.h"

namespace nft {
namespace {

// Debian 12's kernel headers end at NFT_MSG_DELFLOWTABLE (24); Linux 6.2 added
// NFT_MSG_GETRULE_RESET (25) and 6.3 the destroy messages, NFT_MSG_DESTROYTABLE (26) to
// NFT_MSG_DESTROYFLOWTABLE (32). The number is fixed kernel ABI.
constexpr std::uint16_t msgDestroySetElem = 30;  // NFT_MSG_DESTROYSETELEM
static_assert(NFT_MSG_DELFLOWTABLE == 24, "the nf_tables message numbering is not the one assumed");

// The kernel answers inside sendto, so the answer is queued when sendto returns; the limit only
// guards against the unforeseen.
constexpr int answerLimitMs = 5000;

// nf_tables' messages carry their subsystem in the upper byte of the netlink message type.
constexpr std::uint16_t nftables(int message) {
    return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message);
}

long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// One datagram from the kernel, waiting at most until the deadline (not at all when wait is
// false). The answer is normally queued already, so the first read does not wait.
Answer receive(int fd, unsigned char* buf, std::size_t size, long deadline, bool wait, int& length) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0) {
            length = static_cast<int>(n);
            return {};
        }
        if (errno == EINTR) {
            continue;
        }
        // ENOBUFS: the socket lost a message, so the outcome is unknown.
        if (errno != EAGAIN || !wait) {
            return {Stage::noAnswer, errno};
        }
        long left = deadline - nowMs();
        pollfd p{fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready == 0) {
            return {Stage::noAnswer, 0};
        }
        if (ready < 0 && errno != EINTR) {
            return {Stage::noAnswer, errno};
        }
    }
}

}  // namespace

Channel::~Channel() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

Answer Channel::open() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) {
        return {Stage::open, errno};
    }
    // Port 0: the kernel picks the socket's address.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) < 0) {
        return {Stage::open, errno};
    }
    return {};
}

Answer Channel::send(const netlink::Writer& out) {
    if (!out.fits()) {
        return {Stage::send, EMSGSIZE};
    }
    const std::size_t size = out.bytes().size();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(fd_, out.bytes().data(), size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return {Stage::send, errno};
    }
    if (static_cast<std::size_t>(sent) != size) {
        return {Stage::send, EMSGSIZE};
    }
    return {};
}

Answer Channel::querySet(const Request& request, SetShape& shape) {
    unsigned char buf[8192];
    netlink::Writer out{buf};
    std::uint32_t seq = seq_++;
    // Without NLM_F_ACK the answer is one message: the set's description, or an error.
    out.begin(nftables(NFT_MSG_GETSET), 0, seq, static_cast<std::uint8_t>(request.family));
    // The table name is a view of an argument or of the environment, both NUL-terminated.
    out.putString(NFTA_SET_TABLE, request.table.data());
    out.putString(NFTA_SET_NAME, request.set);
    out.end();
    if (Answer a = send(out); a.stage != Stage::done) {
        return a;
    }

    long deadline = nowMs() + answerLimitMs;
    for (;;) {
        int length = 0;
        if (Answer a = receive(fd_, buf, sizeof buf, deadline, true, length); a.stage != Stage::done) {
            return a;
        }
        netlink::Messages messages{{buf, static_cast<std::size_t>(length)}};
        for (netlink::Message m; messages.next(m);) {
            if (m.seq != seq) {
                continue;
            }
            if (auto error = netlink::errorOf(m)) {
                return {Stage::kernel, *error ? *error : EPROTO};
            }
            if (m.type != nftables(NFT_MSG_NEWSET)) {
                continue;
            }
            // Absent numbers are zero, as the kernel leaves out flags that a set does not have.
            shape = {};
            auto attributes = netlink::Attributes::of(m);
            for (netlink::Attribute a; attributes.next(a);) {
                std::uint32_t* field = a.type == NFTA_SET_FLAGS      ? &shape.flags
                                       : a.type == NFTA_SET_KEY_LEN  ? &shape.keyLength
                                       : a.type == NFTA_SET_KEY_TYPE ? &shape.keyType
                                                                     : nullptr;
                if (!field) {
                    continue;
                }
                auto value = netlink::bigEndian32(a);
                if (!value) {
                    return {Stage::noAnswer, EPROTO};
                }
                *field = *value;
            }
            if (attributes.malformed()) {
                return {Stage::noAnswer, EPROTO};
            }
            return {};
        }
    }
}

Answer Channel::change(const Request& request, Batch batch) {
    // The largest batch is two element messages of some 600 bytes each between its delimiters.
    unsigned char buf[8192];
    netlink::Writer out{buf};
    const auto family = static_cast<std::uint8_t>(request.family);
    std::uint32_t first = seq_;
    out.begin(NFNL_MSG_BATCH_BEGIN, 0, seq_++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    out.end();
    auto put = [&](std::uint16_t type, std::uint16_t flags) {
        out.begin(nftables(type), static_cast<std::uint16_t>(flags | NLM_F_ACK), seq_++, family);
        out.putString(NFTA_SET_ELEM_LIST_TABLE, request.table.data());
        out.putString(NFTA_SET_ELEM_LIST_SET, request.set);
        std::size_t elements = out.openNest(NFTA_SET_ELEM_LIST_ELEMENTS);
        std::size_t element = out.openNest(NFTA_LIST_ELEM);
        std::size_t key = out.openNest(NFTA_SET_ELEM_KEY);
        out.put(NFTA_DATA_VALUE, request.key, request.keyLength);
        out.closeNest(key);
        out.closeNest(element);
        out.closeNest(elements);
        out.end();
    };
    // NLM_F_CREATE without NLM_F_EXCL: an element that is already there is no error.
    if (batch == Batch::add || batch == Batch::addThenDelete) {
        put(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
    }
    if (batch == Batch::addThenDelete) {
        put(NFT_MSG_DELSETELEM, 0);
    }
    if (batch == Batch::destroy) {
        put(msgDestroySetElem, 0);
    }
    std::uint32_t last = seq_ - 1;
    out.begin(NFNL_MSG_BATCH_END, 0, seq_++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    out.end();
    if (Answer a = send(out); a.stage != Stage::done) {
        return a;
    }

    // Acknowledgements until the one of the last message. The first error of any message, or of
    // the commit (reported on the batch's first number, before the others), decides; after an
    // error, all the kernel had to say is already queued, so nothing more is waited for.
    long deadline = nowMs() + answerLimitMs;
    Answer answer;
    for (;;) {
        int length = 0;
        Answer got = receive(fd_, buf, sizeof buf, deadline, answer.error == 0, length);
        if (got.stage != Stage::done) {
            return answer.error ? answer : got;
        }
        netlink::Messages messages{{buf, static_cast<std::size_t>(length)}};
        for (netlink::Message m; messages.next(m);) {
            auto error = netlink::errorOf(m);
            if (!error || m.seq < first || m.seq > last) {
                continue;
            }
            if (*error != 0 && answer.error == 0) {
                answer = {Stage::kernel, *error};
            }
            if (m.seq == last) {
                return answer;
            }
        }
    }
}

}  // namespace nft
