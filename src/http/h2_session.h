#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deadline.h"
#include "base/error.h"
#include "http/connection.h"
#include "loop/task.h"

struct nghttp2_session;

namespace http {

// How one HTTP/2 request ended.
struct H2Response {
    enum class Kind { answered, timedOut, failed };
    Kind kind = Kind::failed;
    long status = 0;                      // answered: the final (non-1xx) status
    std::optional<std::string> location;  // answered: the first Location of the final response
    bool responseStarted = false;         // some header of a response arrived
    std::string reason;                   // failed: one line
};

// HTTP/2 over one connection whose ALPN chose h2: one stream at a time, as many requests one
// after the other as the server allows. The frames are made and read by nghttp2 in memory, and
// go through the connection's own reads and writes, so nothing waits but the loop.
class H2Session {
public:
    // The session over `connection`; the client preface and SETTINGS go out with the first
    // request. Fails only when nghttp2 cannot make a session.
    static base::Result<std::unique_ptr<H2Session>> start(Connection connection);

    ~H2Session();
    H2Session(const H2Session&) = delete;
    H2Session& operator=(const H2Session&) = delete;

    // One request without a body on a new stream: `headers` as "Name: value" (the HTTP/1.1
    // request's own; names go lower case, a Host is carried by `authority`, and the headers that
    // belong to an HTTP/1.1 connection are left out). Gives the final status and Location once the
    // response has ended: its body is read to the end and dropped, all by `deadline`. Failures:
    // "EOF" or "unexpected EOF" (the connection ended before or inside the response), "HTTP/2
    // stream reset: CODE", "HTTP/2 GOAWAY: CODE", "HTTP/2: REASON", and the connection's own.
    loop::Task<H2Response> request(std::string method, std::string scheme, std::string authority, std::string path,
                                   std::vector<std::string> headers, base::Deadline deadline);

    // True while another request may be made: no GOAWAY came, nothing failed or timed out, and
    // the stream numbers have not run out.
    bool reusable() const;

    Connection& connection() { return connection_; }

private:
    explicit H2Session(Connection connection);

    // The state of the one stream under way, as nghttp2's callbacks report it.
    struct Stream {
        std::int32_t id = 0;
        bool closed = false;
        std::uint32_t closeCode = 0;
        bool resetByServer = false;
        long currentStatus = 0;
        std::optional<std::string> currentLocation;
        long finalStatus = 0;
        std::optional<std::string> finalLocation;
        bool responseStarted = false;
    };
    struct Callbacks;

    loop::Task<StepOutcome> flush(base::Deadline deadline);
    H2Response ended() const;

    nghttp2_session* session_ = nullptr;
    Connection connection_;
    Stream stream_;
    bool goaway_ = false;
    std::uint32_t goawayCode_ = 0;
    std::int32_t goawayLastStream_ = 0;
    bool broken_ = false;
};

}  // namespace http
