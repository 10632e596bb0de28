#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// What a response answers: its framing depends on it (RFC 9112, 6.3).
enum class RequestKind { Get, Head, Connect };

// Why a response could not be read. The texts (describe) are short lines of our own.
enum class ResponseError {
    None,
    Eof,                 // "EOF": the peer closed before sending a byte
    UnexpectedEof,       // "unexpected EOF": it closed inside the response
    NotHttp,             // "malformed HTTP response": it does not start with "HTTP/"
    BadStatusLine,       // "malformed status line"
    UnsupportedVersion,  // "unsupported HTTP version": HTTP/d.d with a major version other than 1
    BadHeaderField,      // "malformed header field"
    HeadTooLarge,        // "header section too large"
    BadContentLength,    // "invalid content length"
    BadChunkSize,        // "invalid chunk size"
    BadChunkedBody,      // "malformed chunked body"
    BadTrailerField,     // "malformed trailer field"
    TrailersTooLarge,    // "trailer section too large"
};

std::string_view describe(ResponseError error);

// Reads one HTTP/1.1 response from the bytes of a connection as they arrive, in pieces of any
// size, without I/O of its own. It keeps only what the client needs: the status code, the first
// Location, the flags that decide whether the connection can carry another request, and how
// much of the body went by. The body is counted and dropped, never stored.
//
// The rules (RFC 9112 and 9110 where today's tests say nothing else):
// - Status line "HTTP/1.x SP code [SP reason]": the name is case-sensitive, blanks (one or more
//   SP or HTAB) separate the words, the code is three digits from 100. Another major version is
//   UnsupportedVersion; anything that is not "HTTP/" from the first byte on is NotHttp, found at
//   the first byte that differs, so a server that never ends its line is refused at once.
// - Line ends are CRLF or a bare LF. A bare CR in a field value is read as a blank (RFC 9112,
//   2.2); elsewhere it is a fault, and so is a NUL in a field.
// - Field lines "name: value", the name a token right before the colon. A line that starts with
//   a blank continues the field before it (obs-fold), joined to it with one blank; such a line
//   right after the status line is a fault.
// - The head (every interim head and the final one, line ends included) may hold maxHeadBytes
//   in all, whatever the length of one line; the trailers as much again.
// - Interim 1xx responses are read and skipped; 101 is final (RFC 9110, 15.2.2: the bytes after
//   it are another protocol), with no body, and the connection is not kept.
// - Body framing, in this order: none for a response to HEAD, for 1xx, 204 and 304, and for a
//   final response to CONNECT (a 2xx opens the tunnel; any other ends the exchange, and the
//   caller closes); an HTTP/1.0 response with Transfer-Encoding is read to the close; chunked
//   when it is the final transfer coding, else to the close; Content-Length (a list of equal
//   values is one value; anything else is BadContentLength); else to the close. With both
//   Transfer-Encoding and Content-Length, Transfer-Encoding decides and the connection is not
//   kept.
// - Chunked: hex sizes (blanks may follow), chunk extensions skipped, trailers read and dropped.
class ResponseReader {
public:
    static constexpr std::size_t maxHeadBytes = std::size_t{10} << 20;

    enum class Status {
        Incomplete,  // more bytes are needed (the headers may be complete already)
        Complete,    // the response ended; bytes after it are not the response's
        Failed,      // error() says why; the connection is not to be used again
    };

    // `requestSaidClose`: the request carried a Connection close option (ours never does).
    explicit ResponseReader(RequestKind kind, bool requestSaidClose = false, std::size_t headLimit = maxHeadBytes);

    // Takes bytes up to the end of the response or up to the byte at fault, and returns how many
    // it took; whatever is left belongs to what follows (a tunnel's bytes after a 2xx to
    // CONNECT). Takes nothing once settled, but notes that bytes came after the end.
    std::size_t feed(std::string_view bytes);

    // The peer closed the connection: ends a body read to the close, else fails with Eof (no byte
    // at all was fed) or UnexpectedEof. Changes nothing else once settled; the connection is
    // not kept from then on.
    Status finish();

    Status status() const { return status_; }
    ResponseError error() const { return error_; }
    std::string_view cause() const { return describe(error_); }
    // True once any byte was fed.
    bool started() const { return started_; }

    // What the final response said, once its head is read.
    bool headersComplete() const { return headersComplete_; }
    int statusCode() const { return headersComplete_ ? statusCode_ : 0; }
    // The first Location field of the final response, blanks around it trimmed.
    const std::optional<std::string>& location() const { return headersComplete_ ? location_ : noLocation; }
    // The request's or the response's Connection options hold "close" (a whole token, any case;
    // the response's Proxy-Connection counts too).
    bool closeRequested() const { return requestSaidClose_ || closeToken_; }
    // A 2xx to CONNECT: the connection is the tunnel from the end of the head on.
    bool tunnelOpen() const { return headersComplete_ && kind_ == RequestKind::Connect && statusCode_ / 100 == 2; }

    // Body bytes that went by (chunk data only, for a chunked body).
    std::uint64_t bodyReceived() const { return bodyReceived_; }
    // How much body is still to come, when that is known: Content-Length less what went by, or
    // 0 for a response without a body; nothing for chunked or close-delimited bodies, and before
    // the headers are complete.
    std::optional<std::uint64_t> bodyRemaining() const;

    // Bytes were fed after the end of the response: the connection holds bytes nobody asked for.
    bool extraBytes() const { return extraBytes_; }
    // The connection may carry another request: the response is complete, the peer did not
    // close, nothing came after it, neither side asked to close, the framing was sound and not to the close, and an
    // HTTP/1.0 response asked for keep-alive.
    bool keepAlive() const;

private:
    static const std::optional<std::string> noLocation;
    enum class State : std::uint8_t;
    enum class Field : std::uint8_t;
    enum class Framing : std::uint8_t { None, Length, Chunked, Close };

    // One element of a comma-separated field value (RFC 9110, 5.6.1), read a byte at a time so
    // that a fold or a split may fall anywhere: its leading token (the first tokenBytes of it
    // kept in lower case), and whether more than blanks followed the token.
    struct ListElement {
        static constexpr std::size_t tokenBytes = 17;
        enum class Where : std::uint8_t { Before, Token, AfterToken, Params, Junk, Quoted, QuotedEscape };
        Where where = Where::Before;
        Where afterQuote = Where::Junk;
        char token[tokenBytes] = {};
        std::size_t tokenLength = 0;
        bool params = false;  // a ";" followed the token
        bool junk = false;    // anything else did
        bool digits = true;
        std::uint64_t number = 0;
        bool overflow = false;
        bool is(std::string_view lower) const;
        bool plain() const { return tokenLength > 0 && !params && !junk; }
    };

    const char* readHead(const char* p, const char* end);
    const char* readFieldValue(const char* p, const char* end);
    const char* readBody(const char* p, const char* end);
    const char* readChunkLine(const char* p, const char* end);
    const char* fail(ResponseError error, const char* at);
    bool statusLineByte(char c);
    bool lineStartByte(char c);
    void endValueLine();
    void valueBlank();
    ResponseError fieldError() const;
    void startField();
    void fieldNameByte(char c);
    void identifyField();
    void takeListByte(char c);
    void endListElement();
    void endField();
    void endHead();
    void chooseFraming();
    void startResponseHead();
    bool inFieldSection() const;

    RequestKind kind_;
    bool requestSaidClose_;
    std::size_t headLimit_;
    State state_;
    Status status_ = Status::Incomplete;
    ResponseError error_ = ResponseError::None;
    bool started_ = false;
    bool extraBytes_ = false;
    bool closed_ = false;  // finish() was called
    bool headersComplete_ = false;
    bool inTrailers_ = false;
    std::size_t headBytes_ = 0;
    std::size_t trailerBytes_ = 0;

    // The head being read.
    std::size_t prefixMatched_ = 0;
    int minorVersion_ = 0;
    int statusCode_ = 0;
    int codeDigits_ = 0;
    bool anyField_ = false;  // a field line came, so a blank-led line is a fold
    Field field_;
    char name_[ListElement::tokenBytes] = {};
    std::size_t nameLength_ = 0;
    ListElement element_;
    std::size_t elementsInField_ = 0;
    bool valueStarted_ = false;  // Location: a byte other than a blank came
    std::optional<std::string> location_;
    bool closeToken_ = false;
    bool keepAliveToken_ = false;
    bool transferEncoding_ = false;
    bool chunkedLast_ = false;
    bool contentLength_ = false;
    bool badContentLength_ = false;
    bool lengthValueSeen_ = false;
    std::uint64_t contentLengthValue_ = 0;

    // The body.
    Framing framing_ = Framing::None;
    bool soundFraming_ = true;  // false when the framing leaves the connection in doubt
    std::uint64_t remaining_ = 0;
    std::uint64_t bodyReceived_ = 0;
    int chunkDigits_ = 0;
};

}  // namespace http
