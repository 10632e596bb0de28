#include "report.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nft {
namespace {

constexpr char identity[] = "tablewarden-nft";

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// syslog(3)'s line, sent the way syslog(3) sends it but without ever waiting: a log daemon that
// does not read must not hold up the service's table updates. The socket is made only here, on
// failure, so a successful call costs nothing.
void sendToSystemLog(std::string_view message) {
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    Line line;
    line.add('<').addNumber(LOG_DAEMON | LOG_ERR).add('>');
    time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local)) {
        line.add(months[local.tm_mon]).add(local.tm_mday < 10 ? "  " : " ");
        line.addNumber(static_cast<unsigned long>(local.tm_mday)).add(' ');
        auto two = [&](int v) { line.add(static_cast<char>('0' + v / 10)).add(static_cast<char>('0' + v % 10)); };
        two(local.tm_hour);
        line.add(':');
        two(local.tm_min);
        line.add(':');
        two(local.tm_sec);
        line.add(' ');
    }
    line.add(identity).add('[').addNumber(static_cast<unsigned long>(getpid())).add("]: ").add(message);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, _PATH_LOG, sizeof _PATH_LOG);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        std::string_view text = line.text();
        while (send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    close(fd);
}

}  // namespace

void reportFailure(const Line& message) {
    Line out;
    out.add(identity).add(": ").add(message.text()).add('\n');
    writeAll(STDERR_FILENO, out.text());
    sendToSystemLog(message.text());
}

}  // namespace nft
