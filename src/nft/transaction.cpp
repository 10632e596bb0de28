#include "transaction.h"

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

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

struct OwnedSet {
    nftnl_set* ptr = nftnl_set_alloc();
    OwnedSet() = default;
    OwnedSet(const OwnedSet&) = delete;
    OwnedSet& operator=(const OwnedSet&) = delete;
    ~OwnedSet() {
        if (ptr) nftnl_set_free(ptr);
    }
};

struct OwnedBatch {
    mnl_nlmsg_batch* ptr;
    explicit OwnedBatch(mnl_nlmsg_batch* b) : ptr(b) {}
    OwnedBatch(const OwnedBatch&) = delete;
    OwnedBatch& operator=(const OwnedBatch&) = delete;
    ~OwnedBatch() {
        if (ptr) mnl_nlmsg_batch_stop(ptr);
    }
};

// The set as libnftnl describes it in a request: table and name, with no elements yet.
bool nameSet(nftnl_set* set, const Request& request) {
    // The table name is a view of an argument or of the environment, both NUL-terminated.
    return set && nftnl_set_set_str(set, NFTNL_SET_TABLE, request.table.data()) == 0 &&
           nftnl_set_set_str(set, NFTNL_SET_NAME, request.set) == 0;
}

long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// One datagram from the kernel, waiting at most until the deadline (not at all when wait is
// false). The answer is normally queued already, so the first read does not wait.
Answer receive(int fd, char* buf, std::size_t size, long deadline, bool wait, int& length) {
    for (;;) {
        ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0) {
            length = static_cast<int>(n);
            return {};
        }
        if (errno == EINTR) continue;
        // ENOBUFS: the socket lost a message, so the outcome is unknown.
        if (errno != EAGAIN || !wait) return {Stage::noAnswer, errno};
        long left = deadline - nowMs();
        pollfd p{fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready == 0) return {Stage::noAnswer, 0};
        if (ready < 0 && errno != EINTR) return {Stage::noAnswer, errno};
    }
}

const nlmsgerr* errorOf(const nlmsghdr* nlh) {
    if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return nullptr;
    return static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
}

}  // namespace

Channel::~Channel() {
    if (socket_) mnl_socket_close(socket_);
}

Answer Channel::open() {
    socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!socket_) return {Stage::open, errno};
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) return {Stage::open, errno};
    return {};
}

Answer Channel::send(const void* data, std::size_t size) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = sendto(mnl_socket_get_fd(socket_), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&kernel),
                      sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return {Stage::send, errno};
    if (static_cast<std::size_t>(sent) != size) return {Stage::send, EMSGSIZE};
    return {};
}

Answer Channel::querySet(const Request& request, SetShape& shape) {
    OwnedSet set;
    if (!nameSet(set.ptr, request)) return {Stage::send, ENOMEM};
    alignas(nlmsghdr) char buf[8192];
    std::uint32_t seq = seq_++;
    // Without NLM_F_ACK the answer is one message: the set's description, or an error.
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf, NFT_MSG_GETSET, request.family, 0, seq);
    nftnl_set_nlmsg_build_payload(nlh, set.ptr);
    if (Answer a = send(nlh, nlh->nlmsg_len); a.stage != Stage::done) return a;

    long deadline = nowMs() + answerLimitMs;
    for (;;) {
        int left = 0;
        if (Answer a = receive(mnl_socket_get_fd(socket_), buf, sizeof buf, deadline, true, left);
            a.stage != Stage::done) {
            return a;
        }
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
            if (m->nlmsg_seq != seq) continue;
            if (const nlmsgerr* err = errorOf(m)) return {Stage::kernel, err->error ? -err->error : EPROTO};
            if (m->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSET)) {
                OwnedSet found;
                if (!found.ptr || nftnl_set_nlmsg_parse(m, found.ptr) < 0) return {Stage::noAnswer, EPROTO};
                shape.flags = nftnl_set_is_set(found.ptr, NFTNL_SET_FLAGS) ? nftnl_set_get_u32(found.ptr, NFTNL_SET_FLAGS) : 0;
                shape.keyLength = nftnl_set_get_u32(found.ptr, NFTNL_SET_KEY_LEN);
                return {};
            }
        }
    }
}

Answer Channel::change(const Request& request, Batch batch) {
    OwnedSet set;
    if (!nameSet(set.ptr, request)) return {Stage::send, ENOMEM};
    nftnl_set_elem* elem = nftnl_set_elem_alloc();
    if (!elem) return {Stage::send, ENOMEM};
    nftnl_set_elem_set(elem, NFTNL_SET_ELEM_KEY, request.key, request.keyLength);
    nftnl_set_elem_add(set.ptr, elem);  // the set owns it now

    // Twice the largest batch: the batch helper wants room for one message past its limit.
    alignas(nlmsghdr) char buf[8192];
    OwnedBatch b{mnl_nlmsg_batch_start(buf, sizeof buf / 2)};
    if (!b.ptr) return {Stage::send, ENOMEM};
    std::uint32_t first = seq_;
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(b.ptr)), seq_++);
    mnl_nlmsg_batch_next(b.ptr);
    auto put = [&](std::uint16_t type, std::uint16_t flags) {
        nlmsghdr* nlh = nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(b.ptr)), type,
                                              request.family, static_cast<std::uint16_t>(flags | NLM_F_ACK), seq_++);
        nftnl_set_elems_nlmsg_build_payload(nlh, set.ptr);
        mnl_nlmsg_batch_next(b.ptr);
    };
    // NLM_F_CREATE without NLM_F_EXCL: an element that is already there is no error.
    if (batch == Batch::add || batch == Batch::addThenDelete) put(NFT_MSG_NEWSETELEM, NLM_F_CREATE);
    if (batch == Batch::addThenDelete) put(NFT_MSG_DELSETELEM, 0);
    if (batch == Batch::destroy) put(msgDestroySetElem, 0);
    std::uint32_t last = seq_ - 1;
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(b.ptr)), seq_++);
    mnl_nlmsg_batch_next(b.ptr);
    if (Answer a = send(mnl_nlmsg_batch_head(b.ptr), mnl_nlmsg_batch_size(b.ptr)); a.stage != Stage::done) return a;

    // Acknowledgements until the one of the last message. The first error of any message, or of
    // the commit (reported on the batch's first number, before the others), decides; after an
    // error, all the kernel had to say is already queued, so nothing more is waited for.
    long deadline = nowMs() + answerLimitMs;
    Answer answer;
    for (;;) {
        int left = 0;
        Answer got = receive(mnl_socket_get_fd(socket_), buf, sizeof buf, deadline, answer.error == 0, left);
        if (got.stage != Stage::done) return answer.error ? answer : got;
        for (auto* m = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(m, left); m = mnl_nlmsg_next(m, &left)) {
            const nlmsgerr* err = errorOf(m);
            if (!err || m->nlmsg_seq < first || m->nlmsg_seq > last) continue;
            if (err->error != 0 && answer.error == 0) answer = {Stage::kernel, -err->error};
            if (m->nlmsg_seq == last) return answer;
        }
    }
}

}  // namespace nft
