/*
 * Keeps no verdict of its own: each call derives it from the wrapped reader's present state.
 */
#include "http/connect_reply.h"

namespace http {

ConnectReplyReader::Status ConnectReplyReader::finish() {
    // The end of the stream can settle a reply still incomplete, so the reader must learn of it
    // before the status is taken.
    reader_.finish();
    return status();
}

ConnectReplyReader::Status ConnectReplyReader::status() const {
    switch (reader_.status()) {
        case ResponseReader::Status::Incomplete: return Status::Incomplete;
        case ResponseReader::Status::Complete: return reader_.tunnelOpen() ? Status::Open : Status::Failed;
        case ResponseReader::Status::Failed: break;
    }
    return Status::Failed;
}

std::string ConnectReplyReader::cause() const {
    switch (status()) {
        case Status::Incomplete:
        case Status::Open: return "";
        case Status::Failed: break;
    }
    // Complete here means a whole reply that opened no tunnel, so its status code is the cause.
    if (reader_.status() == ResponseReader::Status::Complete) {
        return "CONNECT tunnel failed, response " + std::to_string(reader_.statusCode());
    }
    if (reader_.error() == ResponseError::Eof || reader_.error() == ResponseError::UnexpectedEof) {
        return "Proxy CONNECT aborted";
    }
    return "CONNECT tunnel failed, " + std::string(reader_.cause());
}

}  // namespace http
