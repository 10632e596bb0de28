#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "errno_text.h"
#include "monitor/dial.h"
#include "monitor/probes.h"
#include "monitor/smtp_reply.h"

namespace {

using monitor::Deadline;
using monitor::SmtpReplyReader;

// The QUIT reply is only waited for briefly: the probe's verdict is settled by then.
constexpr auto quitWait = std::chrono::seconds(1);
// What is left unread at close is drained up to this much, so that close sends a FIN.
constexpr std::size_t drainBytes = 64 * 1024;

bool isHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// This host's name when it is a plain host name, else "localhost".
std::string heloName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) {
        return "localhost";
    }
    std::string_view name(buffer);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isHostNameChar)) {
        return "localhost";
    }
    return std::string(name);
}

// Waits for `events` on `fd` until the deadline. Returns the cause when it cannot.
std::optional<std::string> await(int fd, short events, Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
        return "i/o timeout";
    }
    pollfd entry{fd, events, 0};
    if (::poll(&entry, 1, monitor::pollTimeout(deadline)) < 0 && errno != EINTR) {
        return errnoText(errno);
    }
    return std::nullopt;
}

// One SMTP conversation on a connected non-blocking socket. Closing drains what the server
// sent and we did not read, since closing with unread data would reset the connection.
class Conversation {
public:
    explicit Conversation(UniqueFd conn) : fd_(std::move(conn)) {}
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    ~Conversation() {
        char buffer[4096];
        for (std::size_t drained = 0; drained < drainBytes;) {
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            drained += static_cast<std::size_t>(n);
        }
    }

    // Reads one whole reply into `reader`. Returns the cause when none could be read.
    std::optional<std::string> readReply(SmtpReplyReader& reader, Deadline deadline) {
        while (true) {
            pending_.erase(0, reader.feed(pending_));
            if (reader.status() == SmtpReplyReader::Status::Complete) {
                return std::nullopt;
            }
            if (reader.status() != SmtpReplyReader::Status::Incomplete) {
                return reader.cause();
            }
            char buffer[1024];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return reader.started() ? "unexpected EOF" : "EOF";
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto cause = await(fd_.get(), POLLIN, deadline)) {
                    return cause;
                }
            } else if (errno != EINTR) {
                return errnoText(errno);
            }
        }
    }

    // Sends all of `text`. Returns the cause when it cannot.
    std::optional<std::string> send(std::string_view text, Deadline deadline) {
        while (!text.empty()) {
            ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto cause = await(fd_.get(), POLLOUT, deadline)) {
                    return cause;
                }
            } else if (errno != EINTR) {
                return errnoText(errno);
            }
        }
        return std::nullopt;
    }

    // Says goodbye and waits briefly for the answer; whatever happens is of no consequence.
    void quit(Deadline deadline) {
        if (send("QUIT\r\n", deadline).has_value()) {
            return;  // the server is gone already
        }
        SmtpReplyReader bye;
        readReply(bye, std::min(deadline, std::chrono::steady_clock::now() + quitWait));
    }

private:
    UniqueFd fd_;
    std::string pending_;  // received, not yet taken by a reply
};

}  // namespace

MaybeError CheckSMTP(const std::string& host, const config::Check& check) {
    Deadline deadline = monitor::deadlineAfter(check.Timeout);
    UniqueFd conn;
    if (MaybeError err = monitor::dial(host, check.Port, deadline, conn)) {
        return err;
    }
    std::string prefix = "smtp " + monitor::endpointText(host, check.Port) + ": ";
    Conversation talk(std::move(conn));

    SmtpReplyReader greeting;
    if (auto cause = talk.readReply(greeting, deadline)) {
        return makeError(prefix + "greeting: " + *cause);
    }
    if (greeting.code() != 220) {
        talk.quit(deadline);
        return makeError(prefix + "greeting: " + greeting.cause());
    }

    if (auto cause = talk.send("HELO " + heloName() + "\r\n", deadline)) {
        return makeError(prefix + "HELO: " + *cause);
    }
    SmtpReplyReader helo;
    if (auto cause = talk.readReply(helo, deadline)) {
        return makeError(prefix + "HELO: " + *cause);
    }
    if (helo.code() != 250) {
        talk.quit(deadline);
        return makeError(prefix + "HELO: " + helo.cause());
    }
    talk.quit(deadline);
    return std::nullopt;
}
