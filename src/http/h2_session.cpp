/*
 * Carries HTTP/2 requests one after another over a single connection, with nghttp2 turning frames
 * into bytes and back in memory. A request is submitted to nghttp2, then a loop writes what
 * nghttp2 has queued, checks whether the stream is over, and feeds it the next bytes read. While
 * those bytes are parsed, the callbacks record what happened in the shared stream_ and GOAWAY
 * fields, and ended() turns that record into a response. Failures of the connection or of nghttp2
 * set broken_, after which reusable() refuses further requests. A reset of one stream does not set
 * it.
 */
#include "http/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"

namespace http {

namespace {

// A probe drops every body: a small buffer keeps thousands of requests under way cheap, and
// nghttp2 reads frames of any size a piece at a time.
constexpr std::size_t readBufferSize = 4096;

// Last resort of ended(), used when no reset, GOAWAY or error code explains the end.
constexpr const char* fallbackFailure = "malformed HTTP response";

// Headers that belong to one HTTP/1.1 connection and have no place in HTTP/2; Host travels as
// :authority.
bool leftOut(std::string_view lowerName) {
    constexpr std::string_view names[] = {
        "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "host", "te"};
    // The comparison is exact, so the caller must lower the name first, as request() does.
    return std::find(std::begin(names), std::end(names), lowerName) != std::end(names);
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        // The cast to unsigned char matters: tolower is undefined for a negative char other than
        // EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

// The result only points into the two strings, so they must neither move nor die before the
// submit. The const_cast is there because nghttp2_nv holds non-const pointers.
nghttp2_nv field(const std::string& name, const std::string& value) {
    // nghttp2 copies both when the request is submitted.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

// The kind stays at its default, failed; for a timeout the caller overwrites it afterwards.
H2Response failed(std::string reason, bool responseStarted) {
    H2Response r;
    r.reason = std::move(reason);
    r.responseStarted = responseStarted;
    return r;
}

std::string codeText(std::uint32_t code) { return nghttp2_http2_strerror(code); }

}  // namespace

// nghttp2's callbacks, which note what the frames say about the stream under way.
struct H2Session::Callbacks {
    static H2Session& of(void* user) { return *static_cast<H2Session*>(user); }

    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                        const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
        Stream& s = of(user).stream_;
        // Once finalStatus is set, later header blocks on the stream are ignored, so trailers
        // cannot alter the answer.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s.id || s.finalStatus != 0) {
            return 0;  // trailers, or another stream's
        }
        std::string_view n(reinterpret_cast<const char*>(name), nameLength);
        std::string_view v(reinterpret_cast<const char*>(value), valueLength);
        s.responseStarted = true;
        if (n == ":status") {
            long status = 0;
            for (char c : v) {
                // Builds the number digit by digit: "204" gives 2, then 20, then 204.
                status = status * 10 + (c - '0');  // nghttp2 lets through three digits only
            }
            s.currentStatus = status;
            // Each response head starts without a Location, so one sent with an interim response
            // cannot end up in the final one.
            s.currentLocation.reset();
        } else if (n == "location" && !s.currentLocation) {
            s.currentLocation = std::string(base::trim(v, " \t"));
        }
        return 0;
    }

    static int onFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        H2Session& h = of(user);
        Stream& s = h.stream_;
        switch (frame->hd.type) {
            case NGHTTP2_HEADERS:
                // The end of a header block: a final response's status and Location hold from here.
                if (frame->hd.stream_id == s.id && s.finalStatus == 0 && s.currentStatus >= 200) {
                    // Published only at the end of the block, because Location arrives in a later
                    // callback than :status. With a 103 followed by a 200, the 103 fails the test
                    // above and is cleared below, and the 200 is then stored here.
                    s.finalStatus = s.currentStatus;
                    s.finalLocation = s.currentLocation;
                }
                if (frame->hd.stream_id == s.id && s.finalStatus == 0) {
                    s.currentStatus = 0;  // an interim response: the final one follows
                }
                break;
            case NGHTTP2_RST_STREAM:
                if (frame->hd.stream_id == s.id) {
                    s.resetByServer = true;
                }
                break;
            case NGHTTP2_GOAWAY:
                // A GOAWAY bars new requests but does not by itself end the stream under way, so
                // request() goes on reading until that stream closes or the connection stops.
                h.goaway_ = true;
                h.goawayCode_ = frame->goaway.error_code;
                h.goawayLastStream_ = frame->goaway.last_stream_id;
                break;
            default: break;
        }
        return 0;
    }

    static int onStreamClosed(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        Stream& s = of(user).stream_;
        if (id == s.id) {
            s.closed = true;
            s.closeCode = code;
        }
        return 0;
    }

    // The body is dropped; nghttp2 gives the window back on its own.
    static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*) {
        return 0;
    }
};

base::Result<std::unique_ptr<H2Session>> H2Session::start(Connection connection) {
    // The object is on the heap before nghttp2 sees it, since its address becomes the user pointer
    // that every callback casts back. On the early returns below, the unique_ptr frees whatever
    // was made.
    std::unique_ptr<H2Session> h(new H2Session(std::move(connection)));
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) {
        return base::makeError("HTTP/2: out of memory");
    }
    nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::onFrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::onStreamClosed);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::onData);
    int made = nghttp2_session_client_new(&h->session_, callbacks, h.get());
    // The session keeps its own copy of the callbacks, so the table is freed here, before the
    // check, whether or not the session was made.
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) {
        return base::makeError(std::string("HTTP/2: ") + nghttp2_strerror(made));
    }
    // The server may not push: a probe asks for one response and reads nothing else.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    int queued = nghttp2_submit_settings(h->session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (queued != 0) {
        return base::makeError(std::string("HTTP/2: ") + nghttp2_strerror(queued));
    }
    return h;
}

H2Session::H2Session(Connection connection) : connection_(std::move(connection)) {}

H2Session::~H2Session() { nghttp2_session_del(session_); }

bool H2Session::reusable() const {
    // Besides the two flags, nghttp2 is asked as well: it refuses new requests when the stream
    // numbers are used up, and no longer wants to read once the session is terminated.
    return !goaway_ && !broken_ && nghttp2_session_check_request_allowed(session_) != 0 &&
           nghttp2_session_want_read(session_) != 0;
}

// Writes until nghttp2 has nothing more queued. That covers the request and also the replies
// nghttp2 makes on its own, such as SETTINGS and PING acknowledgements and window updates.
loop::Task<StepOutcome> H2Session::flush(base::Deadline deadline) {
    for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size < 0) {
            co_return StepOutcome{StepOutcome::Kind::failed,
                                  std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(size))};
        }
        if (size == 0) {
            co_return StepOutcome{StepOutcome::Kind::done, {}};
        }
        // The bytes stay nghttp2's until the next call, which comes after the write.
        StepOutcome written = co_await connection_.writeAll(
            std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)), deadline);
        if (!written.ok()) {
            co_return written;
        }
    }
}

loop::Task<H2Response> H2Session::request(std::string method, std::string scheme, std::string authority,
                                          std::string path, std::vector<std::string> headers, base::Deadline deadline) {
    if (!reusable()) {
        // With responseStarted false, H2Link reports this as lost before a response, which makes
        // it worth another try on a new link.
        co_return failed("HTTP/2: the session takes no more requests", false);
    }
    // The pseudo-headers come first because HTTP/2 requires them before regular fields. names and
    // values run in parallel: index i of one belongs to index i of the other.
    std::vector<std::string> names = {":method", ":scheme", ":authority", ":path"};
    std::vector<std::string> values = {std::move(method), std::move(scheme), std::move(authority), std::move(path)};
    for (const std::string& header : headers) {
        const std::size_t colon = header.find(':');
        if (colon == std::string::npos || colon == 0) {
            continue;
        }
        // "Accept-Encoding: gzip" becomes "accept-encoding" and "gzip"; HTTP/2 forbids capitals in
        // field names. Lines with no colon, or with nothing before it, were skipped above.
        std::string name = lowerCase(header.substr(0, colon));
        if (!leftOut(name)) {
            names.push_back(std::move(name));
            values.emplace_back(base::trim(std::string_view(header).substr(colon + 1), " \t"));
        }
    }
    std::vector<nghttp2_nv> fields;
    fields.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Done only after both vectors are complete, since growing them could move the strings the
        // fields point into.
        fields.push_back(field(names[i], values[i]));
    }
    // Clears the previous request's record; a leftover finalStatus would make onHeader ignore the
    // new response.
    stream_ = Stream{};
    // Without a data provider, nghttp2 ends the stream on this side with the HEADERS frame, so no
    // body follows.
    const std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), nullptr, nullptr);
    if (id < 0) {
        broken_ = true;
        co_return failed(std::string("HTTP/2: ") + nghttp2_strerror(id), false);
    }
    stream_.id = id;

    std::array<char, readBufferSize> buffer{};
    for (;;) {
        // Flushing comes before reading: the first pass sends the request itself, and later ones
        // send what the last bytes read made nghttp2 queue. Waiting to read first could stall
        // until the deadline.
        StepOutcome sent = co_await flush(deadline);
        if (!sent.ok()) {
            broken_ = true;
            H2Response r = failed(std::move(sent.reason), stream_.responseStarted);
            if (sent.kind == StepOutcome::Kind::timedOut) {
                r.kind = H2Response::Kind::timedOut;
            }
            co_return r;
        }
        if (stream_.closed) {
            co_return ended();
        }
        if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
            broken_ = true;
            co_return ended();  // the session ended, by a GOAWAY of either side, before the stream did
        }
        ReadOutcome got = co_await connection_.readSome(buffer, deadline);
        if (got.kind != ReadOutcome::Kind::bytes) {
            broken_ = true;
            H2Response r;
            if (got.kind == ReadOutcome::Kind::timedOut) {
                r = failed({}, stream_.responseStarted);
                r.kind = H2Response::Kind::timedOut;
            } else if (got.kind == ReadOutcome::Kind::failed) {
                r = failed(std::move(got.reason), stream_.responseStarted);
            } else if (goaway_) {
                // The stream is not closed at this point, so ended() cannot report an answer; it
                // gives the GOAWAY code, which says more than a bare EOF.
                r = ended();
            } else {
                r = failed(stream_.responseStarted ? "unexpected EOF" : "EOF", stream_.responseStarted);
            }
            // The final head may have come before the body stopped: the server answered all the same.
            if (r.kind != H2Response::Kind::answered) {
                // A nonzero status tells H2Link that the final head arrived, even though kind is
                // not answered; it stays 0 if none came.
                r.status = stream_.finalStatus;
                r.location = stream_.finalLocation;
            }
            co_return r;
        }
        const ssize_t used =
            nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buffer.data()), got.size);
        // Negative means a fatal session error. Otherwise the whole piece was consumed, since none
        // of the callbacks pauses nghttp2.
        if (used < 0) {
            broken_ = true;
            co_return failed(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used)),
                             stream_.responseStarted);
        }
    }
}

H2Response H2Session::ended() const {
    const Stream& s = stream_;
    // The order of the tests sets the meaning. A clean close with a final status is an answer even
    // if a GOAWAY also came. A reset is named before a GOAWAY because it concerns this very
    // stream: a server's reset with REFUSED_STREAM gives "HTTP/2 stream reset: REFUSED_STREAM".
    if (s.closed && s.closeCode == NGHTTP2_NO_ERROR && s.finalStatus != 0) {
        H2Response r;
        r.kind = H2Response::Kind::answered;
        r.status = s.finalStatus;
        r.location = s.finalLocation;
        r.responseStarted = true;
        return r;
    }
    if (s.resetByServer) {
        return failed("HTTP/2 stream reset: " + codeText(s.closeCode), s.responseStarted);
    }
    if (goaway_) {
        // Reports the code of the GOAWAY rather than closeCode, since nghttp2 itself closes
        // streams above the GOAWAY's last stream id, with REFUSED_STREAM.
        return failed("HTTP/2 GOAWAY: " + codeText(goawayCode_), s.responseStarted);
    }
    if (s.closed && s.closeCode != NGHTTP2_NO_ERROR) {
        // Closed on this side: the response broke the protocol (nghttp2 checks its messages).
        return failed("HTTP/2: " + codeText(s.closeCode), s.responseStarted);
    }
    return failed(fallbackFailure, s.responseStarted);
}

}  // namespace http
