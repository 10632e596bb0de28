/* The benchmark's TCP servers: one event-driven process listening on one port of every
 * loopback address, accepting and closing every connection at once. Probe starts are logged
 * from the wire, not from accept(): a checker that resets its connection before the final ACK
 * (as HAProxy's plain checks do) never reaches accept(). A packet socket on the namespace's
 * loopback sees every SYN to the port; each is logged as "<unix time> <destination address>",
 * the time being the kernel's receive stamp, so a late read of ours never shifts it.
 * The log is buffered and flushed every second and on SIGTERM/SIGINT.
 * Usage: tcp_sink PORT LOGFILE */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void on_stop(int sig) {
    (void)sig;
    stopping = 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT LOGFILE\n", argv[0]);
        return 2;
    }
    unsigned short port = (unsigned short)atoi(argv[1]);
    FILE* out = fopen(argv[2], "a");
    if (!out) {
        perror("fopen");
        return 1;
    }
    setvbuf(out, NULL, _IOFBF, 1 << 20);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons(port)};
    if (bind(ls, (struct sockaddr*)&addr, sizeof addr) < 0 || listen(ls, 8192) < 0) {
        perror("bind/listen");
        return 1;
    }
    int ps = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (ps < 0) {
        perror("packet socket");
        return 1;
    }
    /* Only the SYNs to the port reach the socket: every other packet on the loopback (the HTTP
     * probes', each probe's later packets, the copy of each outgoing one) is dropped by the
     * kernel before it is queued, so the sender is not charged a copy and a wake-up of this
     * process for it. The checks below stay for what was queued before the filter. */
    struct sock_filter onlySyns[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, (unsigned)(SKF_AD_OFF + SKF_AD_PKTTYPE)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 10, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9), /* IP protocol */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 8),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6), /* fragment offset */
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0), /* X = the IP header's length */
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),  /* destination port */
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 3),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),           /* flags */
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x10, 1, 0), /* ACK */
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x02, 1, 0), /* SYN */
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 128),
    };
    struct sock_fprog program = {.len = sizeof onlySyns / sizeof onlySyns[0], .filter = onlySyns};
    if (setsockopt(ps, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        perror("SO_ATTACH_FILTER");
        return 1;
    }
    /* Thousands of checkers start their probes in one burst; the receive buffer must hold every
     * packet of it (the counts at the end say whether any was dropped). */
    int bufsize = 256 << 20;
    if (setsockopt(ps, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize) != 0) {
        setsockopt(ps, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    }
    setsockopt(ps, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one);
    struct sigaction sa = {.sa_handler = on_stop};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    ev.data.fd = ps;
    epoll_ctl(ep, EPOLL_CTL_ADD, ps, &ev);
    struct timeval lastFlush;
    gettimeofday(&lastFlush, NULL);
    while (!stopping) {
        struct epoll_event got[2];
        int n = epoll_wait(ep, got, 2, 200);
        for (int i = 0; i < n; ++i) {
            if (got[i].data.fd == ls) {
                for (;;) {
                    int c = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
                    if (c < 0) {
                        break;
                    }
                    close(c);
                }
                continue;
            }
            for (;;) {
                unsigned char packet[128];
                struct sockaddr_ll from;
                struct iovec iov = {.iov_base = packet, .iov_len = sizeof packet};
                char control[CMSG_SPACE(sizeof(struct timeval))];
                struct msghdr msg = {.msg_name = &from,
                                     .msg_namelen = sizeof from,
                                     .msg_iov = &iov,
                                     .msg_iovlen = 1,
                                     .msg_control = control,
                                     .msg_controllen = sizeof control};
                ssize_t len = recvmsg(ps, &msg, MSG_TRUNC);
                if (len < 0) {
                    break;
                }
                struct timeval now;
                gettimeofday(&now, NULL);
                for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
                        memcpy(&now, CMSG_DATA(c), sizeof now);
                    }
                }
                if (from.sll_pkttype == PACKET_OUTGOING || len < (ssize_t)sizeof(struct iphdr)) {
                    continue;  // loopback shows every packet twice
                }
                const struct iphdr* ip = (const struct iphdr*)packet;
                size_t ipLen = (size_t)ip->ihl * 4;
                if (ip->protocol != IPPROTO_TCP || (size_t)len < ipLen + sizeof(struct tcphdr) ||
                    ipLen + sizeof(struct tcphdr) > sizeof packet) {
                    continue;
                }
                const struct tcphdr* tcp = (const struct tcphdr*)(packet + ipLen);
                if (ntohs(tcp->dest) != port || !tcp->syn || tcp->ack) {
                    continue;
                }
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &ip->daddr, text, sizeof text);
                fprintf(out, "%ld.%06ld %s\n", (long)now.tv_sec, (long)now.tv_usec, text);
            }
        }
        struct timeval now;
        gettimeofday(&now, NULL);
        if (now.tv_sec != lastFlush.tv_sec) {
            fflush(out);
            lastFlush = now;
        }
    }
    fflush(out);
    struct tpacket_stats stats;
    socklen_t statsLen = sizeof stats;
    if (getsockopt(ps, SOL_PACKET, PACKET_STATISTICS, &stats, &statsLen) == 0) {
        fprintf(stderr, "tcp_sink: %u packets seen, %u dropped\n", stats.tp_packets, stats.tp_drops);
    }
    return 0;
}
