#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "base/ip_literal.h"
#include "http/socket_bio.h"
#include "loop/clock.h"

namespace http {

namespace {

using Wait = loop::Watched::Wait;

// ALPN's wire form: each name after its length.
constexpr std::string_view offerBoth("\x02h2\x08http/1.1", 12);
constexpr std::string_view offerHttp11("\x08http/1.1", 9);

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

StepOutcome stepFailed(std::string reason) { return {StepOutcome::Kind::failed, std::move(reason)}; }

ReadOutcome readFailed(std::string reason) {
    ReadOutcome o;
    o.reason = std::move(reason);
    return o;
}

ReadOutcome readClosed(bool closeNotify) {
    ReadOutcome o;
    o.kind = ReadOutcome::Kind::closed;
    o.closeNotify = closeNotify;
    return o;
}

// The address inside an IPv6 literal's brackets, or the text as it is.
std::string withoutBrackets(std::string_view name) {
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    return std::string(name);
}

// The events that OpenSSL waits for after a call that could not go on.
std::uint32_t eventsFor(int code) { return code == SSL_ERROR_WANT_WRITE ? EPOLLOUT : EPOLLIN; }

bool wantsIo(int code) { return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE; }

}  // namespace

void Connection::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

Connection::Connection(base::UniqueFd socket)
    : socket_(std::move(socket)), watched_(std::make_unique<loop::Watched>(socket_.get())) {}

Connection::~Connection() = default;

std::string_view Connection::alpnProtocol() const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    if (ssl_ != nullptr) {
        SSL_get0_alpn_selected(ssl_.get(), &name, &length);
    }
    return name == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(name), length);
}

loop::Task<StepOutcome> Connection::startTls(std::string serverName, Alpn alpn, base::Deadline deadline,
                                             const base::Result<TlsContext>& context) {
    if (!context) {
        co_return stepFailed(context.error().message);
    }
    if (ssl_ != nullptr) {
        co_return stepFailed("TLS handshake: the connection already carries TLS");
    }
    const auto start = loop::now();
    if (start >= deadline) {
        co_return StepOutcome{StepOutcome::Kind::timedOut, {}};  // nothing is sent once the time is up
    }
    // Small writes go at once from here on, as libcurl's did: an HTTP/2 WINDOW_UPDATE held back
    // for the peer's delayed ACK stalls a long body for 40 ms at every window, and TLS writes
    // records of any size. Plain HTTP/1.1 and the tunnels' handshakes need nothing: each writes
    // its message in one call and then waits for the answer, which acknowledges it, and Linux
    // holds back a short segment only behind another short one still unacknowledged. Not a TCP
    // socket (a test's socketpair): nothing to set.
    const int on = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ERR_clear_error();
    ssl_.reset(SSL_new(context->get()));
    BIO* bio = ssl_ == nullptr ? nullptr : newSocketBio(socket_.get());
    if (bio == nullptr) {
        ssl_.reset();
        co_return stepFailed("TLS handshake: " + takeTlsReason("out of memory"));
    }
    SSL_set_bio(ssl_.get(), bio, bio);  // one reference, for both directions
    SSL_set_connect_state(ssl_.get());

    const std::string name = withoutBrackets(serverName);
    bool named = false;
    if (base::isIPLiteral(name)) {
        // An address is checked against the certificate's IP entries, and never sent as SNI.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str()) == 1;
    } else {
        named = SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) == 1 && SSL_set1_host(ssl_.get(), name.c_str()) == 1;
    }
    std::string_view offer = alpn == Alpn::h2AndHttp11 ? offerBoth : offerHttp11;
    if (!named || SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(offer.data()),
                                      static_cast<unsigned int>(offer.size())) != 0) {
        ssl_.reset();
        co_return stepFailed("TLS handshake: " + takeTlsReason("the server name cannot be checked"));
    }

    const auto handshakeEnd = start + tlsHandshakeBound;
    const auto bound = std::min(deadline, handshakeEnd);
    for (;;) {
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_.get());
        if (result == 1) {
            co_return StepOutcome{StepOutcome::Kind::done, {}};
        }
        const int code = SSL_get_error(ssl_.get(), result);
        if (!wantsIo(code)) {
            StepOutcome failed = handshakeFailure(code, "TLS handshake: ");
            ssl_.reset();
            co_return failed;
        }
        const Wait wait = co_await watched_->until(eventsFor(code), bound);
        if (wait == Wait::timedOut) {
            ssl_.reset();
            if (deadline <= handshakeEnd) {
                co_return StepOutcome{StepOutcome::Kind::timedOut, {}};
            }
            co_return stepFailed("TLS handshake timeout");
        }
        if (wait == Wait::failed) {
            ssl_.reset();
            co_return stepFailed("TLS handshake: " + watched_->failure()->message);
        }
    }
}

StepOutcome Connection::handshakeFailure(int code, const char* during) {
    const long verified = SSL_get_verify_result(ssl_.get());
    if (verified != X509_V_OK) {
        ERR_clear_error();
        return stepFailed(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified));
    }
    const SocketBioState state = socketBioState(SSL_get_rbio(ssl_.get()));
    if (code == SSL_ERROR_SYSCALL && state.lastErrno != 0) {
        ERR_clear_error();
        return stepFailed(during + base::errnoText(state.lastErrno));
    }
    return stepFailed(during + takeTlsReason(state.endOfStream ? "unexpected eof while reading" : "failed"));
}

ReadOutcome Connection::readFailure(int code) {
    const SocketBioState state = socketBioState(SSL_get_rbio(ssl_.get()));
    if (code == SSL_ERROR_ZERO_RETURN) {
        return readClosed(true);
    }
    const unsigned long first = ERR_peek_error();
    if (code == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
        ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        // The stream ended without a close_notify: still the server's end of the connection.
        ERR_clear_error();
        return readClosed(false);
    }
    if (code == SSL_ERROR_SYSCALL && state.lastErrno != 0) {
        ERR_clear_error();
        return readFailed("read: " + base::errnoText(state.lastErrno));
    }
    if (code == SSL_ERROR_SYSCALL && state.endOfStream) {
        ERR_clear_error();
        return readClosed(false);
    }
    return readFailed("read: " + takeTlsReason("failed"));
}

loop::Task<ReadOutcome> Connection::readSome(std::span<char> buffer, base::Deadline deadline, FirstLook first) {
    // Bytes that TLS decrypted already are taken at once: the socket may never be readable again.
    bool waitFirst = first == FirstLook::whenReadable && (ssl_ == nullptr || SSL_has_pending(ssl_.get()) == 0);
    for (;;) {
        std::uint32_t events = EPOLLIN;
        if (std::exchange(waitFirst, false)) {
            // Straight to the wait below.
        } else if (ssl_ != nullptr) {
            ERR_clear_error();
            std::size_t got = 0;
            const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got);
            if (result == 1) {
                co_return ReadOutcome{ReadOutcome::Kind::bytes, got, false, {}};
            }
            const int code = SSL_get_error(ssl_.get(), result);
            if (!wantsIo(code)) {
                co_return readFailure(code);
            }
            events = eventsFor(code);
        } else {
            const ssize_t got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
            if (got > 0) {
                co_return ReadOutcome{ReadOutcome::Kind::bytes, static_cast<std::size_t>(got), false, {}};
            }
            if (got == 0) {
                co_return readClosed(false);
            }
            if (errno == EINTR) {
                continue;
            }
            if (!wouldBlock(errno)) {
                co_return readFailed("read: " + base::errnoText(errno));
            }
        }
        const Wait wait = co_await watched_->until(events, deadline);
        if (wait == Wait::timedOut) {
            co_return ReadOutcome{ReadOutcome::Kind::timedOut, 0, false, {}};
        }
        if (wait == Wait::failed) {
            co_return readFailed("read: " + watched_->failure()->message);
        }
    }
}

loop::Task<StepOutcome> Connection::writeAll(std::string_view data, base::Deadline deadline) {
    while (!data.empty()) {
        std::uint32_t events = EPOLLOUT;
        if (ssl_ != nullptr) {
            // A write that could not finish is repeated with the same bytes, as OpenSSL asks.
            ERR_clear_error();
            std::size_t sent = 0;
            const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &sent);
            if (result == 1) {
                data.remove_prefix(sent);
                continue;
            }
            const int code = SSL_get_error(ssl_.get(), result);
            if (!wantsIo(code)) {
                const SocketBioState state = socketBioState(SSL_get_wbio(ssl_.get()));
                if (code == SSL_ERROR_SYSCALL && state.lastErrno != 0) {
                    ERR_clear_error();
                    co_return stepFailed("write: " + base::errnoText(state.lastErrno));
                }
                co_return stepFailed("write: " + takeTlsReason(code == SSL_ERROR_ZERO_RETURN
                                                                   ? "the server closed the TLS stream"
                                                                   : "failed"));
            }
            events = eventsFor(code);
        } else {
            const ssize_t sent = ::send(socket_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                data.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (!wouldBlock(errno)) {
                co_return stepFailed("write: " + base::errnoText(errno));
            }
        }
        const Wait wait = co_await watched_->until(events, deadline);
        if (wait == Wait::timedOut) {
            co_return StepOutcome{StepOutcome::Kind::timedOut, {}};
        }
        if (wait == Wait::failed) {
            co_return stepFailed("write: " + watched_->failure()->message);
        }
    }
    co_return StepOutcome{StepOutcome::Kind::done, {}};
}

IdleState Connection::peekIdle() {
    char byte = 0;
    if (ssl_ != nullptr) {
        // A peek reads what the socket holds through TLS without taking any of it: a session
        // ticket or a close_notify is handled, and only application bytes are left to see.
        ERR_clear_error();
        std::size_t got = 0;
        const int result = SSL_peek_ex(ssl_.get(), &byte, 1, &got);
        if (result == 1) {
            return IdleState::unasked;
        }
        const int code = SSL_get_error(ssl_.get(), result);
        if (wantsIo(code)) {
            return IdleState::idle;
        }
        ERR_clear_error();
        return IdleState::closed;
    }
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) {
            return IdleState::unasked;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && wouldBlock(errno) ? IdleState::idle : IdleState::closed;
    }
}

}  // namespace http
