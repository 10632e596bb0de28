#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/errno_text.h"
#include "probes/dial.h"
#include "probes/helo_name.h"
#include "probes/registry.h"
#include "probes/smtp_reply.h"

namespace probes {

namespace {

using base::Deadline;

// The QUIT reply is only waited for briefly: the probe's verdict is settled by then.
constexpr auto quitWait = std::chrono::seconds(1);
// What is left unread at close is drained up to this much, so that close sends a FIN.
constexpr std::size_t drainBytes = 64 * 1024;

// Waits for `events` on `fd` until the deadline. Returns the cause when it cannot.
base::MaybeError await(int fd, short events, Deadline deadline) {
    if (std::chrono::steady_clock::now() >= deadline) {
        return base::makeError("i/o timeout");
    }
    pollfd entry{fd, events, 0};
    if (::poll(&entry, 1, base::pollTimeout(deadline)) < 0 && errno != EINTR) {
        return base::makeError(base::errnoText(errno));
    }
    return std::nullopt;
}

// One SMTP conversation on a connected non-blocking socket. Closing drains what the server
// sent and we did not read, since closing with unread data would reset the connection.
class Conversation {
public:
    explicit Conversation(base::UniqueFd conn) : fd_(std::move(conn)) {}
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
    base::MaybeError readReply(SmtpReplyReader& reader, Deadline deadline) {
        while (true) {
            pending_.erase(0, reader.feed(pending_));
            if (reader.status() == SmtpReplyReader::Status::Complete) {
                return std::nullopt;
            }
            if (reader.status() != SmtpReplyReader::Status::Incomplete) {
                return base::makeError(reader.cause());
            }
            char buffer[1024];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                return base::makeError(reader.started() ? "unexpected EOF" : "EOF");
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto cause = await(fd_.get(), POLLIN, deadline)) {
                    return cause;
                }
            } else if (errno != EINTR) {
                return base::makeError(base::errnoText(errno));
            }
        }
    }

    // Sends all of `text`. Returns the cause when it cannot.
    base::MaybeError send(std::string_view text, Deadline deadline) {
        while (!text.empty()) {
            ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto cause = await(fd_.get(), POLLOUT, deadline)) {
                    return cause;
                }
            } else if (errno != EINTR) {
                return base::makeError(base::errnoText(errno));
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
    base::UniqueFd fd_;
    std::string pending_;  // received, not yet taken by a reply
};

base::MaybeError complete(Settings& settings, const std::string& /*group*/) {
    if (settings.port == 0) {
        settings.port = 25;
    }
    // `host` is accepted whatever it holds: files that left it unused ran before. The probe
    // sends it only when it is a HELO argument.
    return std::nullopt;
}

}  // namespace

// A greeting, HELO and QUIT conversation with the SMTP server on the port.
base::MaybeError CheckSMTP(const base::IpAddress& address, const Settings& settings) {
    Deadline deadline = base::deadlineAfter(settings.timeout);
    auto conn = dial(address, settings.port, deadline);
    if (!conn) {
        return conn.error();
    }
    std::string prefix = "smtp " + endpointText(address, settings.port) + ": ";
    Conversation talk(std::move(*conn));

    SmtpReplyReader greeting;
    if (auto cause = talk.readReply(greeting, deadline)) {
        return base::makeError(prefix + "greeting: " + cause->message);
    }
    if (greeting.code() != 220) {
        talk.quit(deadline);
        return base::makeError(prefix + "greeting: " + greeting.cause());
    }

    const std::string& heloArgument = isHeloArgument(settings.host) ? settings.host : machineHeloName();
    if (auto cause = talk.send("HELO " + heloArgument + "\r\n", deadline)) {
        return base::makeError(prefix + "HELO: " + cause->message);
    }
    SmtpReplyReader helo;
    if (auto cause = talk.readReply(helo, deadline)) {
        return base::makeError(prefix + "HELO: " + cause->message);
    }
    if (helo.code() != 250) {
        talk.quit(deadline);
        return base::makeError(prefix + "HELO: " + helo.cause());
    }
    talk.quit(deadline);
    return std::nullopt;
}

extern const ProbeType smtpProbe;
const ProbeType smtpProbe{Kind::smtp, "smtp", complete, CheckSMTP};

}  // namespace probes
