/*
 * Tests the client side of HTTP/2 by running a scripted nghttp2 server behind a TLS test server
 * and sending it requests through a real H2Session. The path of a request picks the server's
 * behaviour: nghttp2 callbacks collect the header fields, answer() logs them and queues frames,
 * and the loop in serve() sends those frames or ends the connection. The fixture dials the server,
 * does the TLS handshake with h2 offered, and hands the connection to the session. Test and server
 * share just the log, which has its own mutex.
 */
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/h2_session.h"
#include "loop/clock.h"
#include "loop/event_loop.h"
#include "tls_peer.h"

namespace {

using namespace std::chrono_literals;
using http::H2Response;
using http::H2Session;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The requests an HTTP/2 server saw, each as its header fields in order.
struct Log {
    // Guards requests, which the server code appends to and a test reads.
    std::mutex mutex;
    std::vector<Fields> requests;
};

// An HTTP/2 server over one TLS stream of the test's server, its answers chosen by path:
//   /ok        200 and a short body          /moved    302 with a Location
//   /big       200 and 1 MiB, more than the client's windows hold
//   /interim   103, then 200                 /last     a GOAWAY that still lets this stream end
//   /reset     headers, then RST_STREAM      /refuse   a GOAWAY that takes no stream at all
//   /goaway    headers, then GOAWAY and the end of the connection
//   /cut       headers, then a bare end of the connection
//   /drop      the end of the connection, unanswered
//   /stall     headers and then nothing
class H2Server {
public:
    H2Server(SSL* ssl, int fd, Log& log) : ssl_(ssl), fd_(fd), log_(log) {}

    // Runs the connection to its end. A turn sends what is queued, acts on a requested ending,
    // then reads; the callbacks run inside the read, so what they queue goes out at the top of the
    // next turn.
    void serve() {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_send_callback(callbacks, send);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrame);
        nghttp2_session_server_new(&session_, callbacks, this);
        // The session keeps its own copy of the callbacks, so the table can go as soon as the
        // session exists.
        nghttp2_session_callbacks_del(callbacks);
        // HTTP/2 wants a SETTINGS frame first from the server, even an empty one. It is just
        // queued here and leaves with the first send of the loop.
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
        char buffer[16384];
        for (;;) {
            // Sending comes before the check of ending_, so the headers queued for /goaway and
            // /cut are written before the connection ends. When the client's window is full this
            // still returns 0, and the rest of the body waits for a WINDOW_UPDATE read below.
            if (nghttp2_session_send(session_) != 0) {
                break;
            }
            // The GOAWAY names the open stream as the last one taken, so the client can't treat
            // its request as unprocessed. It needs its own send because the loop is left below,
            // and SSL_shutdown then adds the TLS close notice that /cut and /drop go without.
            if (ending_ == "goaway") {
                nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, endingStream_, NGHTTP2_INTERNAL_ERROR, nullptr, 0);
                nghttp2_session_send(session_);
                SSL_shutdown(ssl_);
            }
            if (ending_ == "goaway" || ending_ == "drop" || ending_ == "cut") {
                // The end of the stream, and what the client still sends read until it closes, so
                // that no unread byte turns the close into a reset.
                ::shutdown(fd_, SHUT_WR);
                // Reads the raw socket past TLS, since the bytes are thrown away. The loop ends at
                // 0, when the client closes, or at an error.
                while (::recv(fd_, buffer, sizeof buffer, 0) > 0) {
                }
                break;
            }
            // After a GOAWAY with no stream left, nghttp2 wants neither to read nor to write, and
            // the connection is done.
            if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
                break;
            }
            // A result of 0 or less means that the client closed or the read failed. For /stall
            // this is where the server stays until the client gives up.
            const int n = SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0 || nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer),
                                                   static_cast<std::size_t>(n)) < 0) {
                break;
            }
        }
        nghttp2_session_del(session_);
    }

private:
    static H2Server& of(void* user) { return *static_cast<H2Server*>(user); }

    // Whatever SSL_write refuses becomes a callback failure, which makes nghttp2_session_send
    // return non-zero and so ends serve().
    static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) {
        const int n = SSL_write(of(user).ssl_, data, static_cast<int>(length));
        return n > 0 ? n : NGHTTP2_ERR_CALLBACK_FAILURE;
    }

    // Runs once per header field, before onFrame sees the finished frame. Appending keeps the
    // order of arrival, which the header test compares.
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                        const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
        of(user).fields_[frame->hd.stream_id].emplace_back(
            std::string(reinterpret_cast<const char*>(name), nameLength),
            std::string(reinterpret_cast<const char*>(value), valueLength));
        return 0;
    }

    // A request is answered when its HEADERS frame also ends the stream, so the requests sent here
    // must have no body.
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            of(user).answer(frame->hd.stream_id);
        }
        return 0;
    }

    // A body of `size` bytes, made as nghttp2 asks for it.
    static ssize_t body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                        nghttp2_data_source* source, void*) {
        // The pointer leads to the stream's entry in bodies_, which holds the bytes still to send.
        // Counting it down there lets the next call go on where this one stopped.
        auto* left = static_cast<std::size_t*>(source->ptr);
        // For /ok, 5 bytes are left: with room for 16384, n is 5, the count falls to 0 and the EOF
        // flag ends the stream.
        const std::size_t n = std::min(length, *left);
        std::memset(buffer, 'z', n);
        *left -= n;
        if (*left == 0) {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    // Queues a whole response. With a size of 0 there is no data provider, and nghttp2 ends the
    // stream with the headers. The name and value pointers borrow from fields just for the submit
    // call, because without the no-copy flags nghttp2 copies them.
    void respond(std::int32_t stream, const Fields& fields, std::size_t size) {
        std::vector<nghttp2_nv> nv;
        for (const auto& [name, value] : fields) {
            nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          NGHTTP2_NV_FLAG_NONE});
        }
        // The body is read after this function has returned, so its count must outlive the call. A
        // std::map keeps the address of an entry steady while other streams are added.
        bodies_[stream] = size;
        nghttp2_data_provider provider{};
        provider.source.ptr = &bodies_[stream];
        provider.read_callback = body;
        nghttp2_submit_response(session_, stream, nv.data(), nv.size(), size > 0 ? &provider : nullptr);
    }

    // Starts a response without ending it: no END_STREAM flag is set, so the client has a status
    // and goes on waiting for the rest.
    void headersOnly(std::int32_t stream) {
        const std::string status = ":status", ok = "200";
        nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(ok.data())), status.size(), ok.size(),
                      NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, &nv, 1, nullptr);
    }

    // Runs inside nghttp2_session_mem_recv, so it just queues frames or records an ending; the
    // writing and closing are left to serve().
    void answer(std::int32_t stream) {
        const Fields& fields = fields_[stream];
        {
            std::lock_guard<std::mutex> hold(log_.mutex);
            log_.requests.push_back(fields);
        }
        std::string path;
        bool head = false;
        for (const auto& [name, value] : fields) {
            if (name == ":path") {
                // Drops the leading slash and the query: in "/ok?a=1" the '?' is at 3, so 2
                // characters from index 1 give "ok". Without a '?' the count is huge and substr
                // stops at the end of the string.
                path = value.substr(1, value.find('?') - 1);
            }
            head = head || (name == ":method" && value == "HEAD");
        }
        // A HEAD is answered with the headers alone.
        auto reply = [&](const Fields& headers, std::size_t size) { this->respond(stream, headers, head ? 0 : size); };
        if (path == "ok") {
            reply({{":status", "200"}}, 5);
        } else if (path == "moved") {
            reply({{":status", "302"}, {"location", "https://tablewarden.test/there"}}, 20);
        } else if (path == "big") {
            // The length is stated for a HEAD too, although no body follows it then. For a GET the
            // 1048576 bytes can finish only if the client keeps opening its windows.
            reply({{":status", "200"}, {"content-length", std::to_string(1 << 20)}}, 1 << 20);
        } else if (path == "interim") {
            // The 103 goes out as headers that leave the stream open, and a 204 without a body
            // ends it. A client that took the first status as final would report 103.
            const std::string status = ":status", early = "103";
            nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(status.data())),
                          reinterpret_cast<std::uint8_t*>(const_cast<char*>(early.data())), status.size(), early.size(),
                          NGHTTP2_NV_FLAG_NONE};
            nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, &nv, 1, nullptr);
            reply({{":status", "204"}}, 0);
        } else if (path == "last") {
            // The last stream named is this one, so the client may still wait for its 100 bytes
            // but must start no new stream here.
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_NO_ERROR, nullptr, 0);
            reply({{":status", "200"}}, 100);
        } else if (path == "refuse") {
            // Stream 0 as the last one says that no request was taken, and no response is queued.
            nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
        } else if (path == "reset") {
            headersOnly(stream);
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_INTERNAL_ERROR);
        } else {
            if (path != "drop") {
                headersOnly(stream);
            }
            // Any other path lands here. "stall" is stored as well but matches no ending in
            // serve(), so its stream simply stays open.
            ending_ = path;
            endingStream_ = stream;
        }
    }

    SSL* ssl_;
    int fd_;
    Log& log_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Fields> fields_;
    // Bytes of body left per stream; nghttp2 holds pointers to these entries while it sends.
    std::map<std::int32_t, std::size_t> bodies_;
    std::string ending_;
    std::int32_t endingStream_ = 0;
};

class H2 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so server_ is not used while
        // null.
        if (!tlspeer::certificates().made) {
            GTEST_SKIP() << "the openssl command cannot make certificates here";
        }
        // A new H2Server is made for each call of the handler, so HTTP/2 state is not carried from
        // one connection to another; log_ is shared by them.
        server_ = std::make_unique<tlspeer::Server>(tlspeer::Options{},
                                                    [this](SSL* ssl, int fd) { H2Server(ssl, fd, log_).serve(); });
    }

    // A session over a new connection whose handshake chose h2.
    std::unique_ptr<H2Session> open() {
        static const auto trusted = tlspeer::trusting(tlspeer::certificates().authority);
        http::Connection conn(tlspeer::dialLoopback(server_->port()));
        http::StepOutcome tls = loop::EventLoop::instance().run(
            conn.startTls("tablewarden.test", http::Alpn::h2AndHttp11, loop::now() + 5s, trusted));
        // EXPECT is used because ASSERT needs a function that returns void. Callers therefore
        // check for the null that a failed start gives.
        EXPECT_TRUE(tls.ok()) << tls.reason;
        EXPECT_EQ(conn.alpnProtocol(), "h2");
        auto session = H2Session::start(std::move(conn));
        EXPECT_TRUE(session.ok());
        return session.ok() ? std::move(*session) : nullptr;
    }

    static H2Response get(H2Session& session, const std::string& method, const std::string& path,
                          std::vector<std::string> headers = {}, std::chrono::milliseconds limit = 10s) {
        return loop::EventLoop::instance().run(
            session.request(method, "https", "tablewarden.test", path, std::move(headers), loop::now() + limit));
    }

    // Declared before server_ and so destroyed after it, because the handler held by the server
    // refers to this log.
    Log log_;
    std::unique_ptr<tlspeer::Server> server_;
};

// Requests one after the other on one session; a reset stream leaves the session usable.
TEST_F(H2, AnswersOneRequestAfterAnotherOnOneSession) {
    struct Case {
        const char* method;
        const char* path;
        H2Response::Kind kind;
        long status;
        std::optional<std::string> location;
        std::string reason;
    };
    // The order matters: /ok comes again after /reset to show that the session survives a lost
    // stream. The reset case expects status 0 although its headers had carried a 200.
    const Case cases[] = {
        {"GET", "/ok", H2Response::Kind::answered, 200, std::nullopt, ""},
        {"GET", "/moved", H2Response::Kind::answered, 302, "https://tablewarden.test/there", ""},
        {"GET", "/big", H2Response::Kind::answered, 200, std::nullopt, ""},
        {"HEAD", "/big", H2Response::Kind::answered, 200, std::nullopt, ""},
        {"GET", "/interim", H2Response::Kind::answered, 204, std::nullopt, ""},
        {"GET", "/reset", H2Response::Kind::failed, 0, std::nullopt, "HTTP/2 stream reset: INTERNAL_ERROR"},
        {"GET", "/ok", H2Response::Kind::answered, 200, std::nullopt, ""},
    };
    std::unique_ptr<H2Session> session = open();
    ASSERT_NE(session, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        ASSERT_TRUE(session->reusable());
        H2Response got = get(*session, c.method, c.path);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.location, c.location);
        EXPECT_EQ(got.reason, c.reason);
    }
    EXPECT_TRUE(session->reusable());
    EXPECT_EQ(server_->seen().size(), 1u);
}

// The HTTP/1.1 request's headers, as HTTP/2 carries them.
TEST_F(H2, SendsTheRequestsHeadersInLowerCaseWithoutTheConnectionsOwn) {
    std::unique_ptr<H2Session> session = open();
    ASSERT_NE(session, nullptr);
    // The server finds "ok" in this path, while the log keeps the query. The header names are
    // given in mixed case and include three that must not be passed on.
    H2Response got = get(*session, "HEAD", "/ok?a=1",
                         {"Host: tablewarden.test", "User-Agent: tablewarden/1.1", "Referer: https://a.test/",
                          "Accept-Encoding: gzip", "Connection: close", "Keep-Alive: 5"});
    EXPECT_EQ(got.kind, H2Response::Kind::answered);
    std::lock_guard<std::mutex> hold(log_.mutex);
    ASSERT_EQ(log_.requests.size(), 1u);
    // The comparison covers order as well: the pseudo-headers come first, then the remaining
    // fields as given. Host is missing because :authority carries it, and Connection and
    // Keep-Alive have no place in HTTP/2.
    const Fields want = {{":method", "HEAD"},
                         {":scheme", "https"},
                         {":authority", "tablewarden.test"},
                         {":path", "/ok?a=1"},
                         {"user-agent", "tablewarden/1.1"},
                         {"referer", "https://a.test/"},
                         {"accept-encoding", "gzip"}};
    EXPECT_EQ(log_.requests[0], want);
}

// A server that goes away: a stream it lets end is answered, any other is a failure, and the
// session takes no further request.
TEST_F(H2, AServerThatGoesAwayEndsTheSession) {
    struct Case {
        const char* path;
        H2Response::Kind kind;
        std::string reason;
        bool responseStarted;
    };
    // responseStarted is false just where the server sent no headers, for /refuse and /drop. The
    // error name in a GOAWAY reason is the code the server submitted.
    const Case cases[] = {
        {"/last", H2Response::Kind::answered, "", true},
        {"/refuse", H2Response::Kind::failed, "HTTP/2 GOAWAY: NO_ERROR", false},
        {"/goaway", H2Response::Kind::failed, "HTTP/2 GOAWAY: INTERNAL_ERROR", true},
        {"/cut", H2Response::Kind::failed, "unexpected EOF", true},
        {"/drop", H2Response::Kind::failed, "EOF", false},
        {"/stall", H2Response::Kind::timedOut, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new session per case, since the one before has been ended by its server or by the
        // timeout.
        std::unique_ptr<H2Session> session = open();
        ASSERT_NE(session, nullptr);
        // The one second is there for /stall, which has to run into it.
        H2Response got = get(*session, "GET", c.path, {}, 1s);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.reason, c.reason);
        EXPECT_EQ(got.responseStarted, c.responseStarted);
        EXPECT_FALSE(session->reusable());
        // /ok would be answered on a healthy session, so a failure here comes from the state of
        // the session and not from the path.
        H2Response again = get(*session, "GET", "/ok");
        EXPECT_EQ(again.kind, H2Response::Kind::failed);
    }
}

}  // namespace
