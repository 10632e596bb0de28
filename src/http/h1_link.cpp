#include "http/h1_link.h"

#include <array>
#include <cstddef>

#include "http/h1_response.h"

namespace http {

namespace {

// A redirect's body is read only while it is this short; a longer one closes the connection.
constexpr std::uint64_t shortRedirectBody = 2048;

// Every read lands here and is fed to its reader before anything else runs: one thread, and no
// await between the read and the feed.
using ReadBuffer = std::array<char, std::size_t{64} * 1024>;
ReadBuffer& readBuffer() {
    static ReadBuffer buffer;
    return buffer;
}

// A redirect whose body is too long to be worth reading: the connection closes instead.
bool longRedirect(const ResponseReader& reader) {
    if (!reader.headersComplete() || !isFollowedRedirect(reader.statusCode(), reader.location())) {
        return false;
    }
    const std::optional<std::uint64_t> remaining = reader.bodyRemaining();
    return remaining ? reader.bodyReceived() + *remaining > shortRedirectBody
                     : reader.bodyReceived() > shortRedirectBody;
}

void answered(const ResponseReader& reader, ExchangeOutcome& out) {
    out.result.headersComplete = true;
    out.result.status = reader.statusCode();
    out.result.location = reader.location();
}

}  // namespace

base::Result<std::string> H1Link::requestBytes(const Request& request) const {
    H1RequestHead head;
    head.head = request.head;
    head.target = throughProxy_ ? request.url : request.target;
    head.host = request.hostHeader;
    head.referer = request.referer;
    head.proxyCredentials = credentials_;
    return writeH1Request(head);
}

// A coroutine of its own, so that the request's bytes and their frame are gone while the
// exchange waits for the answer. `refused`: the request could not be written at all, and
// nothing was sent.
loop::Task<StepOutcome> H1Link::sendRequest(const Request& request, bool& refused) {
    base::Result<std::string> bytes = requestBytes(request);
    if (!bytes) {
        refused = true;
        co_return StepOutcome{StepOutcome::Kind::failed, bytes.error().message};
    }
    co_return co_await connection_.writeAll(*bytes, request.deadline);
}

loop::Task<ExchangeOutcome> H1Link::exchange(const Request& request) {
    ExchangeOutcome out;
    bool refused = false;
    const StepOutcome written = co_await sendRequest(request, refused);
    if (refused) {
        out.result.cause = written.reason;
        co_return out;
    }
    if (!written.ok()) {
        const bool late = written.kind == StepOutcome::Kind::timedOut;
        out.result.cause = late ? deadlineExceeded : written.reason;
        out.lostBeforeResponse = !late;
        co_return out;
    }
    ResponseReader reader(request.head ? RequestKind::Head : RequestKind::Get);
    // The request has only just gone: the first read waits for the answer before it looks.
    Connection::FirstLook look = Connection::FirstLook::whenReadable;
    for (;;) {
        ReadBuffer& buffer = readBuffer();
        const ReadOutcome got = co_await connection_.readSome(buffer, request.deadline, look);
        look = Connection::FirstLook::now;
        if (got.kind == ReadOutcome::Kind::bytes) {
            std::string_view arrived(buffer.data(), got.size);
            const std::size_t taken = reader.feed(arrived);
            if (taken < arrived.size() && reader.status() == ResponseReader::Status::Complete) {
                reader.feed(arrived.substr(taken));  // noted: bytes that nobody asked for
            }
        } else if (got.kind == ReadOutcome::Kind::closed) {
            reader.finish();
        } else if (reader.headersComplete()) {
            // The final body could not be read to its end: the server answered all the same.
            answered(reader, out);
            co_return out;
        } else {
            const bool late = got.kind == ReadOutcome::Kind::timedOut;
            out.result.cause = late ? deadlineExceeded : got.reason;
            out.lostBeforeResponse = !late && !reader.started();
            co_return out;
        }
        const bool tooLong = longRedirect(reader);
        if (reader.status() == ResponseReader::Status::Complete || tooLong) {
            answered(reader, out);
            out.keep = !tooLong && reader.status() == ResponseReader::Status::Complete && reader.keepAlive();
            co_return out;
        }
        if (reader.status() == ResponseReader::Status::Failed) {
            if (reader.headersComplete()) {
                answered(reader, out);  // a fault in the body: an answer, on a connection not kept
            } else {
                out.result.cause = std::string(reader.cause());
                out.lostBeforeResponse = reader.error() == ResponseError::Eof;
            }
            co_return out;
        }
    }
}

}  // namespace http
