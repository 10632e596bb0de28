#include "transaction.h"

#include <errno.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "netlink.h"

/* Debian 12's kernel headers end at NFT_MSG_DELFLOWTABLE (24); Linux 6.2 added
 * NFT_MSG_GETRULE_RESET (25) and 6.3 the destroy messages, NFT_MSG_DESTROYTABLE (26) to
 * NFT_MSG_DESTROYFLOWTABLE (32). The number is fixed kernel ABI. */
enum { msg_destroy_set_elem = 30 }; /* NFT_MSG_DESTROYSETELEM */
_Static_assert(NFT_MSG_DELFLOWTABLE == 24, "the nf_tables message numbering is not the one assumed");

/* The kernel answers inside sendto, so the answer is queued when sendto returns; the limit only
 * guards against the unforeseen. */
enum { answer_limit_ms = 5000 };

/* The largest request is a batch of three element messages of some 600 bytes each between its
 * delimiters; the set's description fits with room to spare. */
enum { buffer_size = 8192 };

/* nf_tables' messages carry their subsystem in the upper byte of the netlink message type. */
static uint16_t nftables(int message) { return (uint16_t)((NFNL_SUBSYS_NFTABLES << 8) | message); }

static struct nft_answer answer(enum nft_stage stage, int error) { return (struct nft_answer){stage, error}; }
static const struct nft_answer done = {NFT_STAGE_DONE, 0};

static long now_ms(void) {
    struct timespec ts = {0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* One datagram from the kernel, waiting at most until the deadline (not at all when wait is
 * false). The answer is normally queued already, so the first read does not wait; the deadline
 * (-1 until then) is set when a read first finds nothing, so a call that never waits never reads
 * the clock (which would cost it the pages of the vDSO). */
static struct nft_answer receive(int fd, unsigned char* buf, size_t size, long* deadline, bool wait, size_t* length) {
    for (;;) {
        const ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n >= 0) {
            *length = (size_t)n;
            return done;
        }
        if (errno == EINTR) {
            continue;
        }
        /* ENOBUFS: the socket lost a message, so the outcome is unknown. */
        if (errno != EAGAIN || !wait) {
            return answer(NFT_STAGE_NO_ANSWER, errno);
        }
        if (*deadline < 0) {
            *deadline = now_ms() + answer_limit_ms;
        }
        const long left = *deadline - now_ms();
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = left > 0 ? poll(&p, 1, (int)left) : 0;
        if (ready == 0) {
            return answer(NFT_STAGE_NO_ANSWER, 0);
        }
        if (ready < 0 && errno != EINTR) {
            return answer(NFT_STAGE_NO_ANSWER, errno);
        }
    }
}

struct nft_answer nft_channel_open(struct nft_channel* channel) {
    channel->seq = 1;
    channel->fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (channel->fd < 0) {
        return answer(NFT_STAGE_OPEN, errno);
    }
    /* Not bound: the kernel gives the socket an address of its choosing at the first send. */
    return done;
}

void nft_channel_close(struct nft_channel* channel) {
    if (channel->fd >= 0) {
        close(channel->fd);
        channel->fd = -1;
    }
}

/* Sends the messages that `out` holds in one datagram; EMSGSIZE when they did not fit its buffer. */
static struct nft_answer send_all(const struct nft_channel* channel, const struct nft_writer* out) {
    if (!out->fits) {
        return answer(NFT_STAGE_SEND, EMSGSIZE);
    }
    const struct nft_bytes bytes = nft_writer_bytes(out);
    struct sockaddr_nl kernel = {0};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent =
            sendto(channel->fd, bytes.data, bytes.size, MSG_NOSIGNAL, (const struct sockaddr*)&kernel, sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        return answer(NFT_STAGE_SEND, errno);
    }
    if ((size_t)sent != bytes.size) {
        return answer(NFT_STAGE_SEND, EMSGSIZE);
    }
    return done;
}

struct nft_answer nft_query_set(struct nft_channel* channel, const struct nft_request* request,
                                struct nft_set_shape* shape) {
    unsigned char buf[buffer_size];
    struct nft_writer out;
    nft_writer_init(&out, buf, sizeof buf);
    const uint32_t seq = channel->seq++;
    /* Without NLM_F_ACK the answer is one message: the set's description, or an error. */
    nft_writer_begin(&out, nftables(NFT_MSG_GETSET), 0, seq, (uint8_t)request->family, 0);
    nft_writer_put_string(&out, NFTA_SET_TABLE, request->table);
    nft_writer_put_string(&out, NFTA_SET_NAME, request->set);
    nft_writer_end(&out);
    struct nft_answer a = send_all(channel, &out);
    if (a.stage != NFT_STAGE_DONE) {
        return a;
    }

    long deadline = -1;
    for (;;) {
        size_t length = 0;
        a = receive(channel->fd, buf, sizeof buf, &deadline, true, &length);
        if (a.stage != NFT_STAGE_DONE) {
            return a;
        }
        struct nft_messages messages = {{buf, length}};
        struct nft_message m;
        while (nft_messages_next(&messages, &m)) {
            if (m.seq != seq) {
                continue;
            }
            int error = 0;
            if (nft_error_of(&m, &error)) {
                return answer(NFT_STAGE_KERNEL, error ? error : EPROTO);
            }
            if (m.type != nftables(NFT_MSG_NEWSET)) {
                continue;
            }
            /* Absent numbers are zero, as the kernel leaves out flags that a set does not have. */
            *shape = (struct nft_set_shape){0};
            struct nft_attributes attributes = nft_attributes_of(&m);
            struct nft_attribute attr;
            while (nft_attributes_next(&attributes, &attr)) {
                uint32_t* field = attr.type == NFTA_SET_FLAGS      ? &shape->flags
                                  : attr.type == NFTA_SET_KEY_LEN  ? &shape->key_length
                                  : attr.type == NFTA_SET_KEY_TYPE ? &shape->key_type
                                                                   : NULL;
                if (field && !nft_big_endian32(&attr, field)) {
                    return answer(NFT_STAGE_NO_ANSWER, EPROTO);
                }
            }
            if (attributes.malformed) {
                return answer(NFT_STAGE_NO_ANSWER, EPROTO);
            }
            return done;
        }
    }
}

static void put_element(struct nft_writer* out, const struct nft_request* request, uint16_t type, uint16_t flags,
                        uint32_t seq) {
    nft_writer_begin(out, nftables(type), (uint16_t)(flags | NLM_F_ACK), seq, (uint8_t)request->family, 0);
    nft_writer_put_string(out, NFTA_SET_ELEM_LIST_TABLE, request->table);
    nft_writer_put_string(out, NFTA_SET_ELEM_LIST_SET, request->set);
    const size_t elements = nft_writer_open_nest(out, NFTA_SET_ELEM_LIST_ELEMENTS);
    const size_t element = nft_writer_open_nest(out, NFTA_LIST_ELEM);
    const size_t key = nft_writer_open_nest(out, NFTA_SET_ELEM_KEY);
    nft_writer_put(out, NFTA_DATA_VALUE, request->key, request->key_length);
    nft_writer_close_nest(out, key);
    nft_writer_close_nest(out, element);
    nft_writer_close_nest(out, elements);
    nft_writer_end(out);
}

struct nft_answer nft_change(struct nft_channel* channel, const struct nft_request* request, enum nft_batch batch) {
    unsigned char buf[buffer_size];
    struct nft_writer out;
    nft_writer_init(&out, buf, sizeof buf);
    const uint32_t first = channel->seq;
    nft_writer_begin(&out, NFNL_MSG_BATCH_BEGIN, 0, channel->seq++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    nft_writer_end(&out);
    /* NLM_F_CREATE without NLM_F_EXCL: an element that is already there is no error. */
    switch (batch) {
        case NFT_BATCH_ADD: put_element(&out, request, NFT_MSG_NEWSETELEM, NLM_F_CREATE, channel->seq++); break;
        case NFT_BATCH_REFRESH:
            /* An add leaves an element's expiry as it was; one deleted and added anew in the same
             * transaction starts the set's timeout again, and the set never lacks it in between. */
            put_element(&out, request, NFT_MSG_NEWSETELEM, NLM_F_CREATE, channel->seq++);
            put_element(&out, request, NFT_MSG_DELSETELEM, 0, channel->seq++);
            put_element(&out, request, NFT_MSG_NEWSETELEM, NLM_F_CREATE, channel->seq++);
            break;
        case NFT_BATCH_DESTROY: put_element(&out, request, msg_destroy_set_elem, 0, channel->seq++); break;
        case NFT_BATCH_ADD_THEN_DELETE:
            put_element(&out, request, NFT_MSG_NEWSETELEM, NLM_F_CREATE, channel->seq++);
            put_element(&out, request, NFT_MSG_DELSETELEM, 0, channel->seq++);
            break;
    }
    const uint32_t last = channel->seq - 1;
    nft_writer_begin(&out, NFNL_MSG_BATCH_END, 0, channel->seq++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
    nft_writer_end(&out);
    struct nft_answer got = send_all(channel, &out);
    if (got.stage != NFT_STAGE_DONE) {
        return got;
    }

    /* Acknowledgements until the one of the last message. The first error of any message, or of
     * the commit (reported on the batch's first number, before the others), decides; after an
     * error, all the kernel had to say is already queued, so nothing more is waited for. */
    long deadline = -1;
    struct nft_answer result = done;
    for (;;) {
        size_t length = 0;
        got = receive(channel->fd, buf, sizeof buf, &deadline, result.error == 0, &length);
        if (got.stage != NFT_STAGE_DONE) {
            return result.error ? result : got;
        }
        struct nft_messages messages = {{buf, length}};
        struct nft_message m;
        while (nft_messages_next(&messages, &m)) {
            int error = 0;
            if (!nft_error_of(&m, &error) || m.seq < first || m.seq > last) {
                continue;
            }
            if (error != 0 && result.error == 0) {
                result = answer(NFT_STAGE_KERNEL, error);
            }
            if (m.seq == last) {
                return result;
            }
        }
    }
}
