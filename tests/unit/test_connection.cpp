/*
 * Drives a client connection through its TLS handshake, reads, writes and looks at an idle socket,
 * against a TLS server on loopback or the other end of a socket pair. The test bodies are ordinary
 * sequential code: onLoop hands a coroutine to the process's event loop and returns its result. A
 * typical case dials, calls startTls, writes a line and then reads with readToEnd until no more
 * bytes come, while the server's part is a callback that gets the SSL object and the socket. TLS
 * has to be started before the first write that is meant to be encrypted. The tests on the
 * ConnectionTls fixture are skipped where certificates cannot be made.
 */
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "http/connection.h"
#include "loop/clock.h"
#include "loop/event_loop.h"
#include "tls_peer.h"

namespace {

using namespace std::chrono_literals;
using http::Alpn;
using http::Connection;
using http::IdleState;
using http::ReadOutcome;
using http::StepOutcome;

template <class T>
T onLoop(loop::Task<T> task) {
    return loop::EventLoop::instance().run(std::move(task));
}

// Gathers bytes until a read gives something else, and leaves that outcome in `last` so the caller
// can tell a close from a timeout or a failure. Each read gets a fresh five seconds, so a slow
// stream that keeps moving is not cut off.
loop::Task<std::string> readToEnd(Connection& c, ReadOutcome& last) {
    std::string got;
    char buffer[4096];
    for (;;) {
        last = co_await c.readSome(buffer, loop::now() + 5s);
        if (last.kind != ReadOutcome::Kind::bytes) {
            co_return got;
        }
        got.append(buffer, last.size);
    }
}

// Reads what the client sends up to "\n" and answers with it and the count of its bytes.
void echoLine(SSL* ssl, int) {
    std::string head;
    std::size_t count = 0;
    char buffer[16384];
    // The test for count == 0 comes first because n is 0 at the start and buffer[n - 1] would lie
    // before the array. After that, the loop ends when a chunk's last byte is the newline, or when
    // SSL_read gives nothing more.
    for (int n = 0; (count == 0 || buffer[n - 1] != '\n') && (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) {
        count += static_cast<std::size_t>(n);
        head.append(buffer, static_cast<std::size_t>(n));
        // Only the first 16 bytes are kept, which keeps the answer short for megabytes of input.
        // For "ping\n" the answer is "5 ping\n".
        head.resize(std::min<std::size_t>(head.size(), 16));
    }
    std::string answer = std::to_string(count) + " " + head;
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    // Sends the close_notify that the client reports as an orderly end.
    SSL_shutdown(ssl);
}

class ConnectionTls : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test's body from running, so the tests can use the
        // certificates without asking again.
        if (!tlspeer::certificates().made) {
            GTEST_SKIP() << "the openssl command cannot make certificates here";
        }
    }
};

TEST_F(ConnectionTls, VerifiesTheServerByNameOrAddressAndChoosesAProtocol) {
    struct Case {
        const char* name;
        bool trusted;
        Alpn offer;
        std::vector<std::string> serverAlpn;
        StepOutcome::Kind want;
        std::string reason;
        std::string protocol;
        std::string sni;
    };
    const std::vector<std::string> both = {"h2", "http/1.1"};
    // Where the client offers both protocols the server's h2 is chosen, and where it offers
    // http/1.1 alone that one is. A server without ALPN still completes the handshake and the
    // protocol stays empty. In the failing cases the last two columns are not looked at.
    const Case cases[] = {
        {"tablewarden.test", true, Alpn::h2AndHttp11, both, StepOutcome::Kind::done, "", "h2", "tablewarden.test"},
        // An address is verified against the certificate's IP entry and never sent as SNI.
        {"127.0.0.1", true, Alpn::h2AndHttp11, both, StepOutcome::Kind::done, "", "h2", ""},
        {"tablewarden.test", true, Alpn::http11, both, StepOutcome::Kind::done, "", "http/1.1", "tablewarden.test"},
        {"tablewarden.test", true, Alpn::h2AndHttp11, {}, StepOutcome::Kind::done, "", "", "tablewarden.test"},
        {"other.test", true, Alpn::h2AndHttp11, both, StepOutcome::Kind::failed,
         "SSL certificate problem: hostname mismatch", "", ""},
        {"127.0.0.2", true, Alpn::h2AndHttp11, both, StepOutcome::Kind::failed,
         "SSL certificate problem: IP address mismatch", "", ""},
        {"tablewarden.test", false, Alpn::h2AndHttp11, both, StepOutcome::Kind::failed,
         "SSL certificate problem: unable to get local issuer certificate", "", ""},
    };
    const auto& certs = tlspeer::certificates();
    const auto trusted = tlspeer::trusting(certs.authority);
    // An authority that did not issue the server's certificate: the name is right in that case,
    // and the handshake must fail all the same.
    const auto untrusted = tlspeer::trusting(certs.otherAuthority);
    ASSERT_TRUE(trusted.ok() && untrusted.ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.trusted ? "" : " untrusted"));
        // Each case has its own server, so the one connection it has seen is this case's.
        tlspeer::Options options;
        options.alpn = c.serverAlpn;
        tlspeer::Server server(options, echoLine);
        Connection conn(tlspeer::dialLoopback(server.port()));
        StepOutcome got = onLoop(conn.startTls(c.name, c.offer, loop::now() + 5s, c.trusted ? trusted : untrusted));
        EXPECT_EQ(got.kind, c.want);
        EXPECT_EQ(got.reason, c.reason);
        if (got.kind != StepOutcome::Kind::done) {
            continue;
        }
        EXPECT_EQ(conn.alpnProtocol(), c.protocol);
        // The stream works both ways, and the server's close_notify is told apart.
        ASSERT_TRUE(onLoop(conn.writeAll("ping\n", loop::now() + 5s)).ok());
        ReadOutcome last;
        EXPECT_EQ(onLoop(readToEnd(conn, last)), "5 ping\n");
        EXPECT_EQ(last.kind, ReadOutcome::Kind::closed);
        EXPECT_TRUE(last.closeNotify);
        ASSERT_EQ(server.seen().size(), 1u);
        EXPECT_EQ(server.seen()[0].serverName, c.sni);
    }
}

TEST_F(ConnectionTls, AStoreThatCouldNotBeReadFailsWithItsReason) {
    tlspeer::Server server({}, echoLine);
    Connection conn(tlspeer::dialLoopback(server.port()));
    // The error goes in where the authorities would be read and is carried through makeTlsContext.
    // startTls takes the failed result as it is and reports the same text, even though the server
    // is ready to shake hands.
    const base::Result<http::TlsContext> none = http::makeTlsContext(
        http::parseAuthorities(base::makeError("certificate authorities: open /x: no such file or directory")));
    StepOutcome got = onLoop(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, loop::now() + 5s, none));
    EXPECT_EQ(got.kind, StepOutcome::Kind::failed);
    EXPECT_EQ(got.reason, "certificate authorities: open /x: no such file or directory");
}

// A peer that speaks no TLS: OpenSSL's reason, in one line.
TEST_F(ConnectionTls, AHandshakeWithAPeerThatSpeaksNoTlsFailsWithOpenSslsReason) {
    struct Case {
        std::string answer;  // then the peer's end
        std::string reason;
    };
    const Case cases[] = {
        {"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", "TLS handshake: wrong version number"},
        {"", "TLS handshake: unexpected eof while reading"},
    };
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
        base::UniqueFd peer(ends[1]);
        Connection conn{base::UniqueFd(ends[0])};
        // The answer is queued before the handshake starts, so it is the first thing the client
        // reads after its hello. Only the peer's sending side is then shut, so the hello can still
        // be written. With the empty answer the client finds the end at once.
        ASSERT_EQ(::send(peer.get(), c.answer.data(), c.answer.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(c.answer.size()));
        ::shutdown(peer.get(), SHUT_WR);
        StepOutcome got = onLoop(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, loop::now() + 5s, trusted));
        EXPECT_EQ(got.kind, StepOutcome::Kind::failed);
        EXPECT_EQ(got.reason, c.reason);
        // A failed handshake must not leave the connection claiming to be encrypted.
        EXPECT_FALSE(conn.tls());
    }
}

// A server that takes the TCP connection and never answers the hello: the handshake ends at its
// own bound, or at the caller's deadline when that comes first.
TEST_F(ConnectionTls, AHandshakeThatNeverEndsHitsItsBound) {
    struct Case {
        std::chrono::seconds deadline;
        StepOutcome::Kind want;
        std::string reason;
        std::chrono::seconds took;
    };
    // With a deadline of 60 s the handshake's own bound of 10 s comes first and is a failure with
    // a reason. With 3 s the caller's deadline wins, which is a different kind and carries no
    // reason.
    const Case cases[] = {
        {60s, StepOutcome::Kind::failed, "TLS handshake timeout", 10s},
        {3s, StepOutcome::Kind::timedOut, "", 3s},
    };
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deadline.count());
        tlspeer::Options silent;
        // The server takes the connection but sends nothing, so time alone can end the handshake.
        silent.handshake = false;
        tlspeer::Server server(silent, echoLine);
        Connection conn(tlspeer::dialLoopback(server.port()));
        // Start, deadline and elapsed time are all taken from this clock, so ten seconds of
        // waiting cost the test almost nothing.
        loop::ManualClock clock;
        const auto start = clock.time();
        std::optional<StepOutcome> got;
        // The lambda captures nothing on purpose: a coroutine keeps its parameters but not the
        // lambda's captures. The task is moved into it, while the result is written through a
        // reference to `got`, which stays in scope during the run.
        auto keep = [](loop::Task<StepOutcome> task, std::optional<StepOutcome>& out) -> loop::Worker {
            out = co_await task;
        };
        loop::EventLoop::instance().spawn(
            keep(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, start + c.deadline, trusted), got));
        // Time moves 100 ms whenever the loop asks whether it is finished. It stops at a result,
        // or after 20 s, in which case the check below reports that none came.
        loop::EventLoop::instance().runUntil([&] {
            clock.advance(100ms);  // at most 20 s of the test's clock, in a moment
            return got.has_value() || clock.time() - start > 20s;
        });
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->kind, c.want);
        EXPECT_EQ(got->reason, c.reason);
        EXPECT_GE(clock.time() - start, c.took);
        // The clock moves in steps of 100 ms, so the end may be noticed a step or two late, but
        // never before the bound.
        EXPECT_LE(clock.time() - start, c.took + 200ms);
    }
}

// Asks for a tunnel in plain text, then starts TLS on the same connection and sends a line through
// it. A failed step returns its name and reason in place of the answer, so the caller's comparison
// shows where it stopped.
loop::Task<std::string> throughTunnel(Connection& conn, const base::Result<http::TlsContext>& trust) {
    const auto deadline = loop::now() + 5s;
    StepOutcome asked = co_await conn.writeAll("CONNECT tablewarden.test:443 HTTP/1.1\r\n\r\n", deadline);
    if (!asked.ok()) {
        co_return "write: " + asked.reason;
    }
    std::string reply;
    char buffer[256];
    // The blank line may be split between two reads, so it is looked for in all the text so far.
    // This loop cannot swallow any of the handshake, because a TLS server speaks only after the
    // client's hello.
    while (reply.find("\r\n\r\n") == std::string::npos) {
        ReadOutcome got = co_await conn.readSome(buffer, deadline);
        if (got.kind != ReadOutcome::Kind::bytes) {
            co_return "tunnel reply: " + got.reason;
        }
        reply.append(buffer, got.size);
    }
    StepOutcome tls = co_await conn.startTls("tablewarden.test", Alpn::http11, deadline, trust);
    if (!tls.ok()) {
        co_return "handshake: " + tls.reason;
    }
    StepOutcome sent = co_await conn.writeAll("inside\n", deadline);
    if (!sent.ok()) {
        co_return "write: " + sent.reason;
    }
    ReadOutcome last;
    co_return co_await readToEnd(conn, last);
}

TEST_F(ConnectionTls, RunsOverATunnelOfTheSameSocket) {
    tlspeer::Options tunnel;
    tunnel.tunnel = true;
    tlspeer::Server server(tunnel, echoLine);
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    Connection conn(tlspeer::dialLoopback(server.port()));
    // "inside\n" is seven bytes long, counted by the server after decryption.
    EXPECT_EQ(onLoop(throughTunnel(conn, trusted)), "7 inside\n");
    EXPECT_EQ(conn.alpnProtocol(), "http/1.1");
    ASSERT_EQ(server.seen().size(), 1u);
    // The request reached the server as plain text, ahead of the handshake.
    EXPECT_EQ(server.seen()[0].request, "CONNECT tablewarden.test:443 HTTP/1.1\r\n\r\n");
}

// What a server does after the handshake, and what the client then reads or sees of an idle
// connection: the kind of end, and only application bytes count as unasked.
TEST_F(ConnectionTls, TellsTheServersEndsAndUnaskedBytesApart) {
    struct Case {
        const char* label;
        std::function<void(SSL*, int)> server;
        IdleState idle;
        bool closeNotify;
    };
    // A bare end and a close_notify look the same on an idle connection; only the closeNotify flag
    // of a later read tells them apart. With unasked bytes the idle look reports the byte first,
    // although the close comes right behind it.
    const Case cases[] = {
        {"close_notify", [](SSL* ssl, int) { SSL_shutdown(ssl); }, IdleState::closed, true},
        {"a bare end", [](SSL*, int fd) { ::shutdown(fd, SHUT_WR); }, IdleState::closed, false},
        {"unasked bytes",
         [](SSL* ssl, int) {
             SSL_write(ssl, "x", 1);
             SSL_shutdown(ssl);
         },
         IdleState::unasked, true},
        // The session tickets that follow a TLS 1.3 handshake are not bytes of an answer.
        {"silence",
         [](SSL* ssl, int) {
             // Blocks until the client closes, which keeps the connection open and quiet while it
             // is looked at.
             char c = 0;
             SSL_read(ssl, &c, 1);
         },
         IdleState::idle, false},
    };
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        tlspeer::Server server({}, c.server);
        Connection conn(tlspeer::dialLoopback(server.port()));
        ASSERT_TRUE(onLoop(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, loop::now() + 5s, trusted)).ok());
        std::this_thread::sleep_for(100ms);  // what the server sends after its handshake has come
        IdleState seen = conn.peekIdle();
        // Looks again for up to two seconds, 200 times 10 ms, in case the server's data is late.
        // The silent case is left out, since idle is already the answer it wants.
        for (int i = 0; i < 200 && seen == IdleState::idle && c.idle != IdleState::idle; ++i) {
            std::this_thread::sleep_for(10ms);
            seen = conn.peekIdle();
        }
        EXPECT_EQ(seen, c.idle);
        if (c.idle == IdleState::idle) {
            continue;  // the connection is closed here, which ends the server's read
        }
        ReadOutcome last;
        // The bytes are of no interest here, but they have to be read before the end can be seen.
        onLoop(readToEnd(conn, last));
        EXPECT_EQ(last.kind, ReadOutcome::Kind::closed);
        EXPECT_EQ(last.closeNotify, c.closeNotify);
    }
}

// The peer of a plain connection: what it sends, then its end.
TEST(Connection, PlainReadsWritesAndIdleLooks) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    base::UniqueFd peer(ends[1]);
    Connection conn{base::UniqueFd(ends[0])};
    EXPECT_FALSE(conn.tls());
    EXPECT_EQ(conn.peekIdle(), IdleState::idle);
    ASSERT_EQ(::send(peer.get(), "hi", 2, MSG_NOSIGNAL), 2);
    // The look does not consume anything: "hi" is still there for readToEnd further down.
    EXPECT_EQ(conn.peekIdle(), IdleState::unasked);
    // Unread input does not stand in the way of a write; the peer then gets the seven bytes of
    // "request".
    ASSERT_TRUE(onLoop(conn.writeAll("request", loop::now() + 1s)).ok());
    char got[16] = {};
    EXPECT_EQ(::recv(peer.get(), got, sizeof got, 0), 7);
    peer.reset();
    EXPECT_EQ(conn.peekIdle(), IdleState::unasked);  // the bytes before the end are still there
    ReadOutcome last;
    EXPECT_EQ(onLoop(readToEnd(conn, last)), "hi");
    EXPECT_EQ(last.kind, ReadOutcome::Kind::closed);
    // The same look that said unasked before now says closed, because the waiting bytes have been
    // read.
    EXPECT_EQ(conn.peekIdle(), IdleState::closed);
}

TEST(Connection, AReadWaitsNoLongerThanItsDeadline) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    // The peer stays open and sends nothing, so the deadline is the only thing that can end the
    // read.
    base::UniqueFd peer(ends[1]);
    Connection conn{base::UniqueFd(ends[0])};
    char buffer[8];
    const auto start = loop::now();
    ReadOutcome got = onLoop(conn.readSome(buffer, start + 100ms));
    EXPECT_EQ(got.kind, ReadOutcome::Kind::timedOut);
    EXPECT_GE(loop::now() - start, 100ms);
    // The upper limit is wide so that a busy machine passes, yet a read that ignored its deadline
    // would not.
    EXPECT_LT(loop::now() - start, 2s);
}

// Many megabytes to a server that reads slowly: the writes wait for the socket and go on where
// they stopped; the count that comes back says nothing was lost or sent twice.
loop::Task<std::string> writeMuchThenRead(Connection& conn, const std::string& data) {
    // One deadline of 20 s covers the whole write, including the time spent waiting for the server
    // to drain the socket.
    StepOutcome sent = co_await conn.writeAll(data, loop::now() + 20s);
    if (!sent.ok()) {
        co_return "write: " + sent.reason;
    }
    ReadOutcome last;
    std::string got = co_await readToEnd(conn, last);
    co_return last.kind == ReadOutcome::Kind::closed ? got : "read: " + last.reason;
}

TEST_F(ConnectionTls, ALargeWriteWaitsForTheSocketAndLosesNothing) {
    tlspeer::Server server({}, [](SSL* ssl, int) {
        std::this_thread::sleep_for(200ms);  // the client's socket fills meanwhile
        // echoLine does not use its second argument, so 0 serves as well as the real descriptor.
        echoLine(ssl, 0);
    });
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    Connection conn(tlspeer::dialLoopback(server.port()));
    ASSERT_TRUE(onLoop(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, loop::now() + 5s, trusted)).ok());
    std::string data(4 << 20, 'a');
    for (std::size_t i = 0; i < data.size(); i += 4093) {
        data[i] = 'b';  // a byte sent twice or lost would move these
    }
    // This is the only newline in the data, so the server cannot stop counting early. The answer
    // must be 4194304, which is 4 << 20, followed by the first 16 bytes, a b and fifteen a's.
    data.back() = '\n';
    EXPECT_EQ(onLoop(writeMuchThenRead(conn, data)), std::to_string(data.size()) + " " + data.substr(0, 16));
}

// Writing to a server that is gone is a failure to report, never a SIGPIPE that ends the process.
loop::Task<StepOutcome> writeUntilRefused(Connection& conn) {
    const std::string chunk(16384, 'x');
    // The first writes may well succeed, because the kernel accepts bytes before it learns that
    // the peer is gone. Hence the many tries, with a short pause after each for the peer's reset
    // to arrive.
    for (int i = 0; i < 1000; ++i) {
        StepOutcome sent = co_await conn.writeAll(chunk, loop::now() + 5s);
        if (!sent.ok()) {
            co_return sent;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Reached only if no write was refused; the caller expects a failure, so this result fails the
    // test.
    co_return StepOutcome{StepOutcome::Kind::done, {}};
}

TEST_F(ConnectionTls, WritingToAServerThatIsGoneFails) {
    const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        // Shuts both directions without a close_notify, so the client gets no TLS-level word that
        // the server has left.
        tlspeer::Server server({}, [](SSL*, int fd) { ::shutdown(fd, SHUT_RDWR); });
        Connection conn(tlspeer::dialLoopback(server.port()));
        // Plain bytes are no hello: the server's handshake fails and it closes the socket.
        if (tls) {
            ASSERT_TRUE(onLoop(conn.startTls("tablewarden.test", Alpn::h2AndHttp11, loop::now() + 5s, trusted)).ok());
        }
        StepOutcome got = onLoop(writeUntilRefused(conn));
        EXPECT_EQ(got.kind, StepOutcome::Kind::failed);
        // Which of the two errors appears depends on timing: a reset that has just arrived gives
        // the second, a write on a socket already known to be broken gives the first.
        EXPECT_TRUE(got.reason == "write: broken pipe" || got.reason == "write: connection reset by peer")
            << got.reason;
    }
}

}  // namespace
