/*
 * Reports one failure message twice: on standard error, after the program's identity, and as a
 * datagram to the local log socket, with priority, time and process id in front. Each copy is
 * built in its own line on the stack, and the message is only read. Nothing is returned, and an
 * error from one output is dropped without stopping the other.
 */
#include "report.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static const char identity[] = "tablewarden-nft";

/* write() may take only part of the text, so the loop goes on from where it stopped. An
   interrupted call is repeated; any other error gives up the remainder. */
static void write_all(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, text, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text += n;
        size -= (size_t)n;
    }
}

/* Expects 0 to 99; 7 becomes "07". */
static void add_two_digits(struct nft_line* line, int value) {
    nft_line_add_char(line, (char)('0' + value / 10));
    nft_line_add_char(line, (char)('0' + value % 10));
}

/* syslog(3)'s line, sent the way syslog(3) sends it but without ever waiting: a log daemon that
 * does not read must not hold up the service's table updates. The socket is made only here, on
 * failure, so a successful call costs nothing. */
static void send_to_system_log(const struct nft_line* message) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct nft_line line;
    nft_line_clear(&line);
    nft_line_add_char(&line, '<');
    /* Facility and severity share one number: 24 | 3 gives "<27>". */
    nft_line_add_number(&line, LOG_DAEMON | LOG_ERR);
    nft_line_add_char(&line, '>');
    const time_t now = time(NULL);
    struct tm local = {0};
    /* If the local time cannot be worked out, the line goes out without a timestamp. */
    if (localtime_r(&now, &local)) {
        nft_line_add(&line, months[local.tm_mon]);
        /* The day fills two columns, so 5 gets two spaces before it and 15 gets one. */
        nft_line_add(&line, local.tm_mday < 10 ? "  " : " ");
        nft_line_add_number(&line, (unsigned long)local.tm_mday);
        nft_line_add_char(&line, ' ');
        add_two_digits(&line, local.tm_hour);
        nft_line_add_char(&line, ':');
        add_two_digits(&line, local.tm_min);
        nft_line_add_char(&line, ':');
        add_two_digits(&line, local.tm_sec);
        nft_line_add_char(&line, ' ');
    }
    nft_line_add(&line, identity);
    nft_line_add_char(&line, '[');
    nft_line_add_number(&line, (unsigned long)getpid());
    nft_line_add(&line, "]: ");
    nft_line_add_n(&line, message->buf, message->len);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    struct sockaddr_un addr = {0};
    addr.sun_family = AF_UNIX;
    /* The size of the literal includes its NUL. */
    memcpy(addr.sun_path, _PATH_LOG, sizeof _PATH_LOG);
    if (connect(fd, (const struct sockaddr*)&addr, sizeof addr) == 0) {
        /* Only an interrupted send is repeated. A full queue fails at once and the message is
           dropped. */
        while (send(fd, line.buf, line.len, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

void nft_report_failure(const struct nft_line* message) {
    struct nft_line out;
    nft_line_clear(&out);
    nft_line_add(&out, identity);
    nft_line_add(&out, ": ");
    nft_line_add_n(&out, message->buf, message->len);
    nft_line_add_char(&out, '\n');
    write_all(STDERR_FILENO, out.buf, out.len);
    send_to_system_log(message);
}
