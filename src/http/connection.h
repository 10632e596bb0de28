#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/unique_fd.h"
#include "http/tls_context.h"
#include "loop/awaitables.h"
#include "loop/task.h"

namespace http {

// The handshake's own bound, whatever the request's deadline: a server that takes the TCP
// connection and never finishes TLS fails as "TLS handshake timeout".
inline constexpr auto tlsHandshakeBound = std::chrono::seconds(10);

// What a read gave.
struct ReadOutcome {
    enum class Kind { bytes, closed, timedOut, failed };
    Kind kind = Kind::failed;
    std::size_t size = 0;      // bytes: how many, always more than 0
    bool closeNotify = false;  // closed: the TLS peer said it ends; false for a bare end of the stream
    std::string reason;        // failed: one line, "read: connection reset by peer"
};

// What a write or a handshake gave.
struct StepOutcome {
    enum class Kind { done, timedOut, failed };
    Kind kind = Kind::failed;
    std::string reason;  // failed: one line
    bool ok() const { return kind == Kind::done; }
};

// What an idle connection holds when it is taken again: nothing (it may be used), the peer's end,
// or bytes that nobody asked for (it must not be used: they would be read as the next answer).
enum class IdleState { idle, closed, unasked };

// The protocols a handshake offers: both, or HTTP/1.1 alone (a CONNECT through an HTTPS proxy).
enum class Alpn { h2AndHttp11, http11 };

// One connected socket, non-blocking, and TLS over it once startTls has run: the bytes of the
// socket, or of the TLS stream, read and written on the loop under a deadline. Movable while no
// coroutine of it is under way.
class Connection {
public:
    explicit Connection(base::UniqueFd socket);
    Connection(Connection&& other) noexcept = default;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // TLS over whatever the socket carries now (a proxy's tunnel, too), verified against
    // `context`: the certificate must name `serverName` (a host name, or an IP literal, IPv6
    // with or without its brackets), and SNI carries a host name, never an address. The
    // handshake ends by `deadline` (timedOut) and within tlsHandshakeBound of its start (failed,
    // "TLS handshake timeout"). Failures: "SSL certificate problem: REASON" for a chain or name
    // that does not verify, "TLS handshake: REASON" otherwise, or the context's own error.
    loop::Task<StepOutcome> startTls(std::string serverName, Alpn alpn, base::Deadline deadline,
                                     const base::Result<TlsContext>& context = clientTlsContext());

    // Whether a read looks at the socket at once, or first waits until it is readable: right
    // after a request was sent, the answer is not there yet and a look would only cost a call.
    enum class FirstLook { now, whenReadable };

    // Some bytes into `buffer` (not empty), the end of the stream, or why there are none.
    loop::Task<ReadOutcome> readSome(std::span<char> buffer, base::Deadline deadline, FirstLook first = FirstLook::now);

    // All of `data`: in one send when the socket takes it all. Failures: "write: REASON".
    loop::Task<StepOutcome> writeAll(std::string_view data, base::Deadline deadline);

    // Looks without waiting at a connection that lay idle: bytes already decrypted count as
    // unasked; a close_notify, a bare end or a failure of the socket as closed.
    IdleState peekIdle();

    bool tls() const { return ssl_ != nullptr; }
    // The protocol the server chose by ALPN ("h2", "http/1.1"), empty when none was.
    std::string_view alpnProtocol() const;
    int fd() const { return socket_.get(); }

private:
    struct FreeSsl {
        void operator()(SSL* ssl) const;
    };

    StepOutcome handshakeFailure(int code, const char* during);
    ReadOutcome readFailure(int code);

    // Destroyed in the reverse order: the watch leaves the epoll set before the socket closes.
    base::UniqueFd socket_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    std::unique_ptr<loop::Watched> watched_;
};

}  // namespace http
