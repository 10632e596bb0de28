#include "http/h2_link.h"

#include <string>
#include <vector>

#include "http/h1_request.h"

namespace http {

loop::Task<ExchangeOutcome> H2Link::exchange(const Request& request) {
    // The headers of the HTTP/1.1 request, less those the session carries itself.
    std::vector<std::string> headers{"User-Agent: " + std::string(userAgent())};
    if (!request.referer.empty()) {
        headers.push_back("Referer: " + request.referer);
    }
    if (!request.head) {
        headers.push_back("Accept-Encoding: gzip");
    }
    const H2Response response = co_await session_->request(request.head ? "HEAD" : "GET", "https", request.hostHeader,
                                                           request.target, std::move(headers), request.deadline);
    ExchangeOutcome out;
    // The final head came: an answer, whatever then became of its body.
    if (response.kind == H2Response::Kind::answered || response.status != 0) {
        out.result.headersComplete = true;
        out.result.status = response.status;
        out.result.location = response.location;
        out.keep = response.kind == H2Response::Kind::answered && session_->reusable();
        co_return out;
    }
    out.result.cause = response.kind == H2Response::Kind::timedOut ? deadlineExceeded : response.reason;
    out.lostBeforeResponse = response.kind == H2Response::Kind::failed && !response.responseStarted;
    co_return out;
}

}  // namespace http
