/* The network floors of a probe: what one probe's connection costs the prober at least, done
 * COUNT times one after the other, with blocking sockets and no event loop, over the addresses
 * FIRST .. FIRST+SPAN-1 (the benchmark's 127.x.y.z numbering, as the checkers probe them) in
 * turn. Prints its own CPU per probe (user + system, from getrusage: "self_us"), the wall time
 * per probe and how many failed.
 *
 *     connect_driver tcp  COUNT SPAN PORT        a connect and an orderly close, no byte sent
 *     connect_driver http COUNT SPAN PORT AGENT  a connect, one HEAD / request with the bytes the
 *                                                service sends (Host the address), its response's
 *                                                head read to the empty line, and a close
 *
 * On loopback the receiving side's kernel work runs in the sender's system calls, for this
 * driver as for the checkers, so the floor holds the server's half of the TCP exchange too.
 * AGENT is the User-Agent's value, the service's own ("tablewarden/1.2.3"). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval tv) { return (double)tv.tv_sec + (double)tv.tv_usec / 1e6; }

/* 127.1.0.1 upwards, skipping .0 and .255 in the last octet: bench/run_bench.py's address(). */
static void address(long i, char* out, size_t size) {
    snprintf(out, size, "127.%ld.%ld.%ld", 1 + i / 62500, (i / 250) % 250, i % 250 + 1);
}

/* Reads until the response's head has ended (an empty line), the peer's end or a failure. */
static int readHead(int fd) {
    char buffer[4096];
    size_t held = 0;
    for (;;) {
        ssize_t got = recv(fd, buffer + held, sizeof buffer - held, 0);
        if (got <= 0) {
            return -1;
        }
        held += (size_t)got;
        if (memmem(buffer, held, "\r\n\r\n", 4) != NULL) {
            return 0;
        }
        if (held == sizeof buffer) {
            return -1;
        }
    }
}

int main(int argc, char* argv[]) {
    int http = argc == 6 && strcmp(argv[1], "http") == 0;
    if (!http && !(argc == 5 && strcmp(argv[1], "tcp") == 0)) {
        fprintf(stderr, "usage: connect_driver tcp COUNT SPAN PORT | http COUNT SPAN PORT AGENT\n");
        return 2;
    }
    long count = strtol(argv[2], NULL, 10);
    long span = strtol(argv[3], NULL, 10);
    unsigned short port = (unsigned short)atoi(argv[4]);
    const char* agent = http ? argv[5] : "";
    if (count <= 0 || span <= 0) {
        fprintf(stderr, "connect_driver: COUNT and SPAN must be positive\n");
        return 2;
    }

    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long failures = 0;
    for (long i = 0; i < count; i++) {
        char text[32];
        address(i % span, text, sizeof text);
        struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(port)};
        inet_pton(AF_INET, text, &to.sin_addr);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            perror("socket");
            return 1;
        }
        int ok = connect(fd, (struct sockaddr*)&to, sizeof to) == 0;
        if (ok && http) {
            char request[256];
            int length =
                snprintf(request, sizeof request, "HEAD / HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n\r\n", text, agent);
            ok = send(fd, request, (size_t)length, MSG_NOSIGNAL) == length && readHead(fd) == 0;
        }
        if (!ok) {
            failures++;
        }
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    double own = seconds(self.ru_utime) + seconds(self.ru_stime);
    double wall = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9;
    printf(
        "{\"calls\": %ld, \"failures\": %ld, \"self_us\": %.1f, \"user_us\": %.1f, \"sys_us\": %.1f, "
        "\"wall_us\": %.1f}\n",
        count, failures, own / (double)count * 1e6, seconds(self.ru_utime) / (double)count * 1e6,
        seconds(self.ru_stime) / (double)count * 1e6, wall / (double)count * 1e6);
    return 0;
}
