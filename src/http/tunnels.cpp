/*
 * Runs the two proxy handshakes as coroutines over an open connection: each step writes one
 * message in full, then reads until the reader for its reply has settled. Both protocols share
 * readReply(), which learns a reader's state from a small function that maps its status to 0, 1 or
 * 2. The first error ends the handshake and goes back to the caller, and the same deadline is
 * passed to every step.
 */
#include "http/tunnels.h"

#include <array>

#include "http/client.h"
#include "http/connect_reply.h"
#include "http/socks5.h"

namespace http {

namespace {

// Reads from `proxy` into `reader` until it is settled: nothing, or the cause of a failure.
// A reply is a few bytes, and the proxy sends nothing more before the client speaks again, so
// a byte beyond the reply is a fault too.
template <class Reader, class Settled>
loop::Task<base::MaybeError> readReply(Connection& proxy, Reader& reader, Settled settled, base::Deadline deadline) {
    std::array<char, 4096> buffer{};
    for (;;) {
        const ReadOutcome got = co_await proxy.readSome(buffer, deadline);
        if (got.kind == ReadOutcome::Kind::timedOut) {
            co_return base::makeError(deadlineExceeded);
        }
        if (got.kind == ReadOutcome::Kind::failed) {
            co_return base::makeError(got.reason);
        }
        if (got.kind == ReadOutcome::Kind::closed) {
            // Being closed is no error by itself: a SOCKS5 reader that was still incomplete now
            // fails with its EOF cause, which the state check below returns.
            reader.finish();
        } else if (reader.feed(std::string_view(buffer.data(), got.size)) < got.size && settled(reader) == 1) {
            // The reader stops at the end of its reply, so if 3 bytes arrive for a 2-byte method
            // selection, feed() takes 2 and the third would be lost with this buffer. A failed
            // reader leaves bytes behind as well, but it has state 2 and reports its own cause
            // below.
            co_return base::makeError("proxy: bytes after its reply");
        }
        const int state = settled(reader);  // 0: more to come, 1: done, 2: failed
        if (state == 1) {
            co_return std::nullopt;
        }
        if (state == 2) {
            co_return base::makeError(reader.cause());
        }
    }
}

loop::Task<base::MaybeError> send(Connection& proxy, const std::string& bytes, base::Deadline deadline) {
    const StepOutcome written = co_await proxy.writeAll(bytes, deadline);
    if (written.ok()) {
        co_return std::nullopt;
    }
    co_return base::makeError(written.kind == StepOutcome::Kind::timedOut ? deadlineExceeded : written.reason);
}

int socksState(const Socks5ReplyReader& reader) {
    switch (reader.status()) {
        case Socks5ReplyReader::Status::Complete: return 1;
        case Socks5ReplyReader::Status::Failed: return 2;
        default: return 0;
    }
}

// Sends `message` and reads the reply it asks for into `reader`.
loop::Task<base::MaybeError> socksStep(Connection& proxy, const std::string& message, Socks5ReplyReader& reader,
                                       base::Deadline deadline) {
    if (base::MaybeError err = co_await send(proxy, message, deadline)) {
        co_return err;
    }
    co_return co_await readReply(proxy, reader, socksState, deadline);
}

}  // namespace

loop::Task<base::MaybeError> openConnectTunnel(Connection& proxy, std::string authority,
                                               std::optional<ProxyCredentials> credentials, base::Deadline deadline) {
    // The request is built before anything is written, so one that cannot be built fails with
    // nothing sent to the proxy.
    base::Result<std::string> request = writeConnectRequest(authority, credentials);
    if (!request) {
        co_return request.error();
    }
    if (base::MaybeError err = co_await send(proxy, *request, deadline)) {
        co_return err;
    }
    ConnectReplyReader reader;
    auto state = [](const ConnectReplyReader& r) {
        switch (r.status()) {
            case ConnectReplyReader::Status::Open: return 1;
            case ConnectReplyReader::Status::Failed: return 2;
            default: return 0;
        }
    };
    co_return co_await readReply(proxy, reader, state, deadline);
}

loop::Task<base::MaybeError> openSocks5Tunnel(Connection& proxy, std::string host, std::uint16_t port,
                                              std::optional<ProxyCredentials> credentials, base::Deadline deadline) {
    // The greeting and its reader must be told the same thing about the password: the reader fails
    // on a method that was not offered, which is why `credentials` can be dereferenced below once
    // passwordChosen() holds.
    Socks5ReplyReader selection(Socks5ReplyReader::Reply::MethodSelection, credentials.has_value());
    if (base::MaybeError err =
            co_await socksStep(proxy, socks5Greeting(credentials.has_value()), selection, deadline)) {
        co_return err;
    }
    // The proxy may pick "no authentication" although a password was offered; the login exchange
    // is then skipped and the connect request follows at once.
    if (selection.passwordChosen()) {
        base::Result<std::string> login = socks5PasswordRequest(credentials->user, credentials->password);
        if (!login) {
            co_return login.error();
        }
        Socks5ReplyReader status(Socks5ReplyReader::Reply::PasswordStatus);
        if (base::MaybeError err = co_await socksStep(proxy, *login, status, deadline)) {
            co_return err;
        }
    }
    base::Result<std::string> connect = socks5ConnectRequest(host, port);
    if (!connect) {
        co_return connect.error();
    }
    // The reader lives only as long as this coroutine, so the address and port that the proxy
    // bound are dropped; callers learn only whether the tunnel is open.
    Socks5ReplyReader reply(Socks5ReplyReader::Reply::Connect);
    co_return co_await socksStep(proxy, *connect, reply, deadline);
}

}  // namespace http
