#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/errno_text.h"
#include "base/log.h"
#include "loop/awaitables.h"
#include "net/dial.h"
#include "probes/helo_name.h"
#include "probes/registry.h"
#include "probes/smtp_reply.h"

namespace probes {

namespace {

using base::Deadline;

// The QUIT reply is only waited for briefly: the probe's verdict is settled by then.
constexpr auto quitWait = std::chrono::seconds(1);
// What is left unread at close is drained up to this much, so that close sends a FIN.
constexpr std::size_t drainBytes = std::size_t{64} * 1024;

// Waits for `events` on the connection until the deadline. Returns the cause when it cannot.
loop::Task<base::MaybeError> waitFor(loop::Watched& watched, std::uint32_t events, Deadline deadline) {
    const loop::Watched::Wait outcome = co_await watched.until(events, deadline);
    if (outcome == loop::Watched::Wait::timedOut) {
        co_return base::makeError("i/o timeout");
    }
    if (outcome == loop::Watched::Wait::failed) {
        co_return watched.failure();
    }
    co_return std::nullopt;
}

// One SMTP conversation on a connected non-blocking socket. Closing drains what the server
// sent and we did not read, since closing with unread data would reset the connection.
class Conversation {
public:
    explicit Conversation(base::UniqueFd conn) : fd_(std::move(conn)), watched_(fd_.get()) {}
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
    loop::Task<base::MaybeError> readReply(SmtpReplyReader& reader, Deadline deadline) {
        while (true) {
            pending_.erase(0, reader.feed(pending_));
            if (reader.status() == SmtpReplyReader::Status::Complete) {
                co_return std::nullopt;
            }
            if (reader.status() != SmtpReplyReader::Status::Incomplete) {
                co_return base::makeError(reader.cause());
            }
            char buffer[1024];
            ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
            if (n == 0) {
                co_return base::makeError(reader.started() ? "unexpected EOF" : "EOF");
            }
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            base::MaybeError cause = co_await retryAfter(errno, EPOLLIN, deadline);
            if (cause) {
                co_return cause;
            }
        }
    }

    // Reads one reply and wants `code`; a reply with another is answered with QUIT. Returns the
    // cause when no reply could be read or its code is another.
    loop::Task<base::MaybeError> expectReply(int code, Deadline deadline) {
        SmtpReplyReader reply;
        base::MaybeError cause = co_await readReply(reply, deadline);
        if (cause) {
            co_return cause;
        }
        if (reply.code() != code) {
            co_await quit(deadline);
            co_return base::makeError(reply.cause());
        }
        co_return std::nullopt;
    }

    // Sends all of `text` (the caller's, alive until the send ends). Returns the cause when it
    // cannot.
    loop::Task<base::MaybeError> send(std::string_view text, Deadline deadline) {
        while (!text.empty()) {
            ssize_t n = ::send(fd_.get(), text.data(), text.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            base::MaybeError cause = co_await retryAfter(errno, EPOLLOUT, deadline);
            if (cause) {
                co_return cause;
            }
        }
        co_return std::nullopt;
    }

    // After a recv or send that failed with `error`: once the socket is ready again when it
    // would have blocked, at once after an interruption; the cause otherwise.
    loop::Task<base::MaybeError> retryAfter(int error, std::uint32_t events, Deadline deadline) {
        if (error == EINTR) {
            co_return std::nullopt;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            co_return base::makeError(base::errnoText(error));
        }
        co_return co_await waitFor(watched_, events, deadline);
    }

    // Says goodbye and waits briefly for the answer; whatever happens is of no consequence.
    loop::Task<void> quit(Deadline deadline) {
        const base::MaybeError gone = co_await send("QUIT\r\n", deadline);
        if (gone) {
            co_return;  // the server is gone already
        }
        SmtpReplyReader bye;
        co_await readReply(bye, std::min(deadline, loop::now() + quitWait));
    }

private:
    base::UniqueFd fd_;
    loop::Watched watched_;  // after fd_: out of the epoll set before the socket closes
    std::string pending_;    // received, not yet taken by a reply
};

base::MaybeError complete(Settings& settings) {
    if (settings.port == 0) {
        settings.port = 25;
    }
    // `host` is accepted whatever it holds: files that left it unused ran before. The probe
    // sends it only when it is a HELO argument.
    return std::nullopt;
}

// A greeting, HELO and QUIT conversation with the SMTP server on the port.
loop::Task<base::MaybeError> CheckSMTP(const base::IpAddress& address, const Settings& settings) {
    Deadline deadline = loop::deadlineAfter(settings.timeout);
    auto conn = co_await net::dial(address, settings.port, deadline);
    if (!conn) {
        co_return conn.error();
    }
    std::string prefix = "smtp " + net::endpointText(address, settings.port) + ": ";
    Conversation talk(std::move(*conn));
    base::MaybeError cause;  // each awaited into it first: g++ 12 mishandles co_await in conditions

    cause = co_await talk.expectReply(220, deadline);
    if (cause) {
        co_return base::makeError(prefix + "greeting: " + cause->message);
    }

    const std::string& heloArgument = isHeloArgument(settings.host) ? settings.host : machineHeloName();
    const std::string helo = "HELO " + heloArgument + "\r\n";
    cause = co_await talk.send(helo, deadline);
    if (!cause) {
        cause = co_await talk.expectReply(250, deadline);
    }
    if (cause) {
        co_return base::makeError(prefix + "HELO: " + cause->message);
    }
    co_await talk.quit(deadline);
    co_return std::nullopt;
}

}  // namespace

extern const ProbeType smtpProbe;
const ProbeType smtpProbe{"smtp", complete, CheckSMTP};

}  // namespace probes
