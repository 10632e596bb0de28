// A TLS server on loopback in a thread of the test, with certificates made at run time by the
// openssl command: a private authority, a server certificate it signed for tablewarden.test and
// 127.0.0.1, and a second authority that signed nothing the server shows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "http/authorities.h"
#include "http/tls_context.h"
#include "quiet_command.h"
#include "scratch_files.h"

namespace tlspeer {

// Runs a command found on PATH with its standard streams on /dev/null; true when it exits 0
// within 60 s, else it is killed.
inline bool run(const std::vector<std::string>& args) { return scratch::runQuietly(args); }

struct Certificates {
    bool made = false;
    std::string authority, server, serverKey, otherAuthority;
};

// Made once for the test program, in a scratch directory that lives as long as it does.
inline const Certificates& certificates() {
    static scratch::Directory dir;
    static const Certificates made = [] {
        Certificates c;
        auto at = [](const char* name) { return (dir / name).string(); };
        c.authority = at("ca.pem");
        c.server = at("server.pem");
        c.serverKey = at("server.key");
        c.otherAuthority = at("other.pem");
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
            head.insert(head.end(), ec.begin(), ec.end());
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        std::ofstream(at("server.ext")) << "subjectAltName=DNS:tablewarden.test,IP:127.0.0.1\n";
        c.made = !dir.path().empty() &&
                 run(with({"openssl", "req", "-x509"}, {"-days", "1", "-subj", "/CN=tablewarden test authority",
                                                        "-keyout", at("ca.key"), "-out", c.authority})) &&
                 run(with({"openssl", "req"},
                          {"-subj", "/CN=tablewarden.test", "-keyout", c.serverKey, "-out", at("server.csr")})) &&
                 run({"openssl", "x509", "-req", "-in", at("server.csr"), "-CA", c.authority, "-CAkey", at("ca.key"),
                      "-CAcreateserial", "-days", "1", "-extfile", at("server.ext"), "-out", c.server}) &&
                 run(with({"openssl", "req", "-x509"}, {"-days", "1", "-subj", "/CN=another authority", "-keyout",
                                                        at("other.key"), "-out", c.otherAuthority}));
        return c;
    }();
    return made;
}

// A client context that trusts the authority in `file` alone.
inline base::Result<http::TlsContext> trusting(const std::string& file) {
    return http::makeTlsContext(http::parseAuthorities(http::loadAuthorities({file, {}})));
}

// A connected, non-blocking, close-on-exec socket to 127.0.0.1:port.
inline base::UniqueFd dialLoopback(int port) {
    base::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    EXPECT_EQ(::fcntl(s.get(), F_SETFL, ::fcntl(s.get(), F_GETFL) | O_NONBLOCK), 0);
    return s;
}

struct Options {
    bool handshake = true;                               // false: takes the connection and says nothing
    bool tunnel = false;                                 // answers a CONNECT in plain text before TLS
    std::vector<std::string> alpn = {"h2", "http/1.1"};  // chosen in this order of preference
};

// What the server saw of one handshake.
struct Seen {
    std::string serverName;  // SNI, empty when none came
    std::string request;     // the CONNECT, in a tunnel
};

// Serves connections one at a time on 127.0.0.1 and an ephemeral port: the handshake, then
// `handler` with the TLS stream and its socket. Every read and write of the server gives up
// after 5 s, so a client that hangs fails the test rather than holding it.
class Server {
public:
    using Handler = std::function<void(SSL*, int)>;

    Server(Options options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_.get(), 8), 0);
        EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &size), 0);
        port_ = ntohs(a.sin_port);
        context_ = SSL_CTX_new(TLS_server_method());
        const Certificates& c = certificates();
        EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context_, c.server.c_str()), 1);
        EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context_, c.serverKey.c_str(), SSL_FILETYPE_PEM), 1);
        for (const std::string& name : options_.alpn) {
            wire_.push_back(static_cast<char>(name.size()));
            wire_ += name;
        }
        if (!wire_.empty()) {
            SSL_CTX_set_alpn_select_cb(context_, selectProtocol, this);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~Server() {
        stop_ = true;
        thread_.join();
        SSL_CTX_free(context_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

private:
    static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* self) {
        const std::string& wire = static_cast<Server*>(self)->wire_;
        unsigned char* chosen = nullptr;
        int found = SSL_select_next_proto(&chosen, outLength, reinterpret_cast<const unsigned char*>(wire.data()),
                                          static_cast<unsigned int>(wire.size()), in, inLength);
        *out = chosen;
        return found == OPENSSL_NPN_NEGOTIATED ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
    }

    void serve() {
        // A client that went away must not end the test program with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) {
                continue;
            }
            base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn.valid()) {
                continue;
            }
            timeval limit{5, 0};
            ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            const int on = 1;
            ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            Seen seen;
            if (options_.tunnel) {
                char c = 0;
                while (seen.request.find("\r\n\r\n") == std::string::npos && ::recv(conn.get(), &c, 1, 0) == 1) {
                    seen.request += c;
                }
                const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
                ::send(conn.get(), established.data(), established.size(), MSG_NOSIGNAL);
            }
            if (!options_.handshake) {
                while (!stop_) {
                    pollfd q{conn.get(), POLLIN, 0};
                    char byte = 0;
                    if (::poll(&q, 1, 50) == 1 && ::recv(conn.get(), &byte, 1, 0) <= 0) {
                        break;
                    }
                }
                continue;
            }
            SSL* ssl = SSL_new(context_);
            SSL_set_fd(ssl, conn.get());
            if (SSL_accept(ssl) == 1) {
                const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
                seen.serverName = name != nullptr ? name : "";
                {
                    std::lock_guard<std::mutex> hold(mutex_);
                    seen_.push_back(seen);
                }
                handler_(ssl, conn.get());
            }
            SSL_free(ssl);
            ERR_clear_error();
        }
    }

    Options options_;
    Handler handler_;
    base::UniqueFd listener_;
    int port_ = 0;
    SSL_CTX* context_ = nullptr;
    std::string wire_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::thread thread_;
};

}  // namespace tlspeer
