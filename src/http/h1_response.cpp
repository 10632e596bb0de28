/*
 * Reads an HTTP/1.x response incrementally, as a state machine that can stop at any byte and go on
 * with the next piece. The caller passes bytes to feed() as they arrive and calls finish() when
 * the connection closes, which is the one way a body without a length can complete. feed() sends
 * bytes to readHead() for the status line, fields and trailers, and to readBody() for the rest;
 * endHead() joins the two by choosing how the body is framed. Body bytes are counted, not stored.
 * What the fields said is gathered in flags along the way, and keepAlive() weighs them at the end.
 */
#include "http/h1_response.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace http {

// The order carries meaning: readHead() takes states up to StatusCr as the status line, and
// inFieldSection() takes those before BodyLength as head or trailers. A new state has to go into
// the right group.
enum class ResponseReader::State : std::uint8_t {
    // The status line.
    Prefix,  // "HTTP/"
    Major,
    Dot,
    Minor,
    AfterVersion,
    BeforeCode,
    Code,
    AfterCode,
    Reason,
    StatusCr,
    // Field lines, of the head or of the trailers.
    LineStart,
    Name,
    FoldBlanks,
    Value,
    ValueCr,
    EndCr,
    // The body.
    BodyLength,
    BodyClose,
    ChunkSize,
    ChunkSizeBlanks,
    ChunkExtension,
    ChunkLineCr,
    ChunkData,
    ChunkDataEnd,
    ChunkDataCr,
    Settled,
};

// Other also stands for a followed name whose value is to be skipped, such as a second Location or
// a field in the trailers.
enum class ResponseReader::Field : std::uint8_t {
    Other,
    Location,
    Connection,
    ProxyConnection,
    TransferEncoding,
    ContentLength,
};

namespace {

constexpr std::string_view httpName = "HTTP/";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// tchar (RFC 9110, 5.6.2).
bool isTokenChar(char c) {
    if (base::isDigit(c) || base::isAsciiLetter(c)) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

// A control character that may not stand in a chunk extension (HTAB may).
bool isForbiddenControl(char c) {
    // Compared as unsigned, so that bytes from 0x80 up are not mistaken for control characters
    // where char is signed.
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

}  // namespace

// The two end-of-input texts differ by whether any byte had come: "EOF" means the connection
// closed before a response began. The return after the switch serves a value outside the
// enumerators.
std::string_view describe(ResponseError error) {
    switch (error) {
        case ResponseError::None: return "";
        case ResponseError::Eof: return "EOF";
        case ResponseError::UnexpectedEof: return "unexpected EOF";
        case ResponseError::NotHttp: return "malformed HTTP response";
        case ResponseError::BadStatusLine: return "malformed status line";
        case ResponseError::UnsupportedVersion: return "unsupported HTTP version";
        case ResponseError::BadHeaderField: return "malformed header field";
        case ResponseError::HeadTooLarge: return "header section too large";
        case ResponseError::BadContentLength: return "invalid content length";
        case ResponseError::BadChunkSize: return "invalid chunk size";
        case ResponseError::BadChunkedBody: return "malformed chunked body";
        case ResponseError::BadTrailerField: return "malformed trailer field";
        case ResponseError::TrailersTooLarge: return "trailer section too large";
    }
    return "";
}

const std::optional<std::string> ResponseReader::noLocation;

// tokenLength keeps counting past the buffer's end, so an overlong token differs in length from a
// short word it starts with. The min keeps the view inside the buffer.
bool ResponseReader::ListElement::is(std::string_view lower) const {
    return tokenLength == lower.size() && std::string_view(token, std::min(tokenLength, tokenBytes)) == lower;
}

// headLimit bounds the head and the trailers separately, each with its own byte count in feed().
ResponseReader::ResponseReader(RequestKind kind, bool requestSaidClose, std::size_t headLimit)
    : kind_(kind),
      requestSaidClose_(requestSaidClose),
      headLimit_(headLimit),
      state_(State::Prefix),
      field_(Field::Other) {}

bool ResponseReader::inFieldSection() const { return state_ < State::BodyLength; }

// Returns how many bytes were consumed, which is less than the size given when the response
// completes or fails partway. A byte that causes a failure counts as consumed.
std::size_t ResponseReader::feed(std::string_view bytes) {
    if (bytes.empty()) {
        return 0;
    }
    started_ = true;
    const char* begin = bytes.data();
    const char* end = begin + bytes.size();
    const char* p = begin;
    while (p < end && status_ == Status::Incomplete) {
        if (!inFieldSection()) {
            p = readBody(p, end);
            continue;
        }
        // The limit cuts the bytes handed on, so that it falls on the same byte however they arrive.
        std::size_t& used = inTrailers_ ? trailerBytes_ : headBytes_;
        // Checked before the next byte is read, so a head of exactly headLimit_ bytes passes: its
        // last byte has already moved the state on to the body. headBytes_ is not reset after an
        // interim response, so all heads of one exchange share the limit.
        if (used == headLimit_) {
            p = fail(inTrailers_ ? ResponseError::TrailersTooLarge : ResponseError::HeadTooLarge, p);
            break;
        }
        const char* stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), headLimit_ - used);
        const char* next = readHead(p, stop);
        used += static_cast<std::size_t>(next - p);
        p = next;
    }
    // Bytes after a complete response belong to no request, so keepAlive() then refuses to reuse
    // the connection. This also catches a later call made after completion.
    if (status_ == Status::Complete && p < end) {
        extraBytes_ = true;
    }
    return static_cast<std::size_t>(p - begin);
}

// The connection closed. That completes a body delimited by the close, while in any other
// unfinished state it is an error. A status already settled stays as it is, but closed_ still
// rules out reuse.
ResponseReader::Status ResponseReader::finish() {
    closed_ = true;
    if (status_ != Status::Incomplete) {
        return status_;
    }
    if (state_ == State::BodyClose) {
        status_ = Status::Complete;
        state_ = State::Settled;
    } else {
        fail(started_ ? ResponseError::UnexpectedEof : ResponseError::Eof, nullptr);
    }
    return status_;
}

// For a chunked body remaining_ holds just what is left of the current chunk, so no total is
// given. The same goes for a body that runs to the close.
std::optional<std::uint64_t> ResponseReader::bodyRemaining() const {
    if (!headersComplete_) {
        return std::nullopt;
    }
    switch (framing_) {
        case Framing::None: return 0;
        case Framing::Length: return remaining_;
        default: return std::nullopt;
    }
}

bool ResponseReader::keepAlive() const {
    bool http10Closes = minorVersion_ == 0 && !keepAliveToken_;
    return status_ == Status::Complete && !closed_ && !extraBytes_ && !closeRequested() && soundFraming_ &&
           framing_ != Framing::Close && !http10Closes && !tunnelOpen();
}

// Settles the reader, which ends the loop in feed(). `at` is the byte at fault, and the result
// points past it so that it counts as consumed; callers that track the position themselves pass
// nullptr and ignore the result.
const char* ResponseReader::fail(ResponseError error, const char* at) {
    status_ = Status::Failed;
    error_ = error;
    state_ = State::Settled;
    return at == nullptr ? nullptr : at + 1;
}

// Clears what an interim response left, so that its close token or Content-Length does not decide
// the fate of the final one. The byte count of the head is kept on purpose of the shared limit in
// feed().
void ResponseReader::startResponseHead() {
    state_ = State::Prefix;
    prefixMatched_ = 0;
    minorVersion_ = 0;
    statusCode_ = 0;
    codeDigits_ = 0;
    anyField_ = false;
    location_.reset();
    closeToken_ = false;
    keepAliveToken_ = false;
    transferEncoding_ = false;
    chunkedLast_ = false;
    contentLength_ = false;
    badContentLength_ = false;
    lengthValueSeen_ = false;
    contentLengthValue_ = 0;
}

// One byte of the status line, its line end included; false when it is at fault.
bool ResponseReader::statusLineByte(char c) {
    // The line may end right after the code, so "HTTP/1.1 200" with no blank and no reason is
    // accepted. A lone LF ends it as well as CR LF.
    if ((c == '\r' || c == '\n') && (state_ == State::AfterCode || state_ == State::Reason)) {
        state_ = c == '\r' ? State::StatusCr : State::LineStart;
        return true;
    }
    switch (state_) {
        case State::Prefix:
            // Compared byte by byte, case included, with the position in a member because the word
            // may be split between two calls.
            if (c != httpName[prefixMatched_]) {
                fail(ResponseError::NotHttp, nullptr);
                return false;
            }
            if (++prefixMatched_ == httpName.size()) {
                state_ = State::Major;
            }
            return true;
        case State::Major:
            if (!base::isDigit(c)) {
                break;
            }
            // Only HTTP/1.x is read; the version is refused once it is whole.
            minorVersion_ = c == '1' ? 0 : -1;
            state_ = State::Dot;
            return true;
        case State::Dot:
            if (c != '.') {
                break;
            }
            state_ = State::Minor;
            return true;
        case State::Minor:
            if (!base::isDigit(c)) {
                break;
            }
            // "HTTP/2.0" is reported here as an unsupported version, whereas "HTTP/2 200" already
            // failed at the missing dot as a malformed status line.
            if (minorVersion_ < 0) {
                fail(ResponseError::UnsupportedVersion, nullptr);
                return false;
            }
            minorVersion_ = c - '0';
            state_ = State::AfterVersion;
            return true;
        case State::AfterVersion:
            if (!isBlank(c)) {
                break;
            }
            state_ = State::BeforeCode;
            return true;
        case State::BeforeCode:
            if (isBlank(c)) {
                return true;
            }
            [[fallthrough]];
        case State::Code:
            if (!base::isDigit(c)) {
                break;
            }
            // Exactly three digits are taken, so the value stays within 999. "099" is refused by
            // the test below, and in "2000" the fourth digit fails in AfterCode, which wants a
            // blank.
            statusCode_ = statusCode_ * 10 + (c - '0');
            state_ = State::Code;
            if (++codeDigits_ == 3) {
                if (statusCode_ < 100) {
                    break;
                }
                state_ = State::AfterCode;
            }
            return true;
        case State::AfterCode:
            if (!isBlank(c)) {
                break;
            }
            state_ = State::Reason;
            return true;
        case State::Reason:
            if (c == '\0') {
                break;
            }
            return true;
        case State::StatusCr:
            if (c != '\n') {
                break;  // a bare CR
            }
            state_ = State::LineStart;
            return true;
        default: break;
    }
    fail(ResponseError::BadStatusLine, nullptr);
    return false;
}

// Resets what belongs to one field. What must add up over several fields of the same name, such as
// chunkedLast_ and contentLengthValue_, is left alone.
void ResponseReader::startField() {
    anyField_ = true;
    nameLength_ = 0;
    field_ = Field::Other;
    element_ = ListElement{};
    elementsInField_ = 0;
    valueStarted_ = false;
}

void ResponseReader::fieldNameByte(char c) {
    // Characters beyond the buffer are dropped but still counted, so identifyField() can tell an
    // overlong name from one that fits and ignore it.
    if (nameLength_ < ListElement::tokenBytes) {
        name_[nameLength_] = base::asciiLower(c);
    }
    ++nameLength_;
}

// Picks the fields the reader follows; a trailer is never one of them (RFC 9110, 6.5.1).
void ResponseReader::identifyField() {
    if (inTrailers_ || nameLength_ > ListElement::tokenBytes) {
        return;
    }
    std::string_view name(name_, nameLength_);
    if (name == "location") {
        // The first one counts; an interim response's is not kept.
        if (location_ || statusCode_ < 200) {
            return;
        }
        // The string has to exist before any value byte arrives, as the value's steps dereference
        // location_. An empty Location value thus ends up as an empty string, not as an absent
        // one.
        location_.emplace();
        field_ = Field::Location;
    } else if (name == "connection") {
        field_ = Field::Connection;
    } else if (name == "proxy-connection") {
        // Not standard, but older proxies send it, and mean it.
        field_ = Field::ProxyConnection;
    } else if (name == "transfer-encoding") {
        field_ = Field::TransferEncoding;
        transferEncoding_ = true;
    } else if (name == "content-length") {
        field_ = Field::ContentLength;
        contentLength_ = true;
    }
}

// Splits a comma-separated value into elements, one byte at a time, with all progress in element_
// so that a value may break off anywhere. An element is a token, optionally with parameters after
// ";"; anything else marks it as junk but reading goes on to the next comma, so later elements
// still count.
void ResponseReader::takeListByte(char c) {
    using Where = ListElement::Where;
    ListElement& e = element_;
    switch (e.where) {
        case Where::Before:
        case Where::Token:
            if (isTokenChar(c)) {
                if (e.tokenLength < ListElement::tokenBytes) {
                    e.token[e.tokenLength] = base::asciiLower(c);
                }
                ++e.tokenLength;
                if (!base::isDigit(c)) {
                    e.digits = false;
                } else if (e.number > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
                    e.overflow = true;
                } else {
                    e.number = e.number * 10 + static_cast<std::uint64_t>(c - '0');
                }
                e.where = Where::Token;
                return;
            }
            if (isBlank(c)) {
                e.where = e.where == Where::Token ? Where::AfterToken : Where::Before;
                return;
            }
            break;
        case Where::AfterToken:
            // A second token after a blank makes the element junk, so "5 6" does not read as 56 or
            // as 5.
            if (isBlank(c)) {
                return;
            }
            break;
        case Where::Params:
            if (c == ',') {
                endListElement();
            } else if (c == '"') {
                // A comma inside a quoted string must not split the element, so quotes are
                // followed here and in Junk. afterQuote remembers which of the two states to
                // return to.
                e.afterQuote = Where::Params;
                e.where = Where::Quoted;
            }
            return;
        case Where::Junk:
            if (c == ',') {
                endListElement();
            } else if (c == '"') {
                e.afterQuote = Where::Junk;
                e.where = Where::Quoted;
            }
            return;
        case Where::Quoted:
            if (c == '\\') {
                e.where = Where::QuotedEscape;
            } else if (c == '"') {
                e.where = e.afterQuote;
            }
            return;
        // The byte after a backslash is skipped whatever it is, so an escaped quote does not close
        // the string.
        case Where::QuotedEscape: e.where = Where::Quoted; return;
    }
    // Before, Token or AfterToken, at a byte that is neither a token's nor a blank.
    if (c == ',') {
        endListElement();
    } else if (c == ';' && e.tokenLength > 0) {
        e.params = true;
        e.where = Where::Params;
    } else {
        e.junk = true;
        e.afterQuote = Where::Junk;
        e.where = c == '"' ? Where::Quoted : Where::Junk;
    }
}

// Judges the finished element for its field and clears it for the next. It runs at each comma
// outside quotes, and endField() calls it for the last element, which has no comma after it.
void ResponseReader::endListElement() {
    ListElement& e = element_;
    if (e.where == ListElement::Where::Quoted || e.where == ListElement::Where::QuotedEscape) {
        e.junk = true;  // a quoted string left open
    }
    // Empty elements, as in "close,,x", are passed over. They do not raise elementsInField_, which
    // is how endField() recognises a Content-Length without any value.
    bool empty = e.tokenLength == 0 && !e.params && !e.junk;
    if (!empty) {
        ++elementsInField_;
        switch (field_) {
            case Field::Connection:
                // Only the whole token: "closed", "x-close" and "close;x" leave the connection open.
                if (e.plain() && e.is("close")) {
                    closeToken_ = true;
                } else if (e.plain() && e.is("keep-alive")) {
                    keepAliveToken_ = true;
                }
                break;
            case Field::ProxyConnection:
                if (e.plain() && e.is("close")) {
                    closeToken_ = true;
                }
                break;
            case Field::TransferEncoding:
                // The last coding of all the fields decides; a coding may carry parameters.
                chunkedLast_ = e.tokenLength > 0 && !e.junk && e.is("chunked");
                break;
            case Field::ContentLength:
                // Repeated lengths are accepted if they agree, in one field or in several: "5, 5"
                // gives 5, "5, 6" is bad. The fault is just noted here, because chooseFraming()
                // may find that the length does not matter.
                if (!e.plain() || !e.digits || e.overflow || (lengthValueSeen_ && e.number != contentLengthValue_)) {
                    badContentLength_ = true;
                } else {
                    contentLengthValue_ = e.number;
                    lengthValueSeen_ = true;
                }
                break;
            default: break;
        }
    }
    element_ = ListElement{};
}

void ResponseReader::endField() {
    // No field has begun in this section yet, so there is nothing to finish.
    if (!anyField_) {
        return;
    }
    switch (field_) {
        case Field::Location: {
            std::string& value = *location_;
            // For a value of blanks alone the search gives npos, and npos + 1 wraps to 0, which
            // erases the whole string.
            value.erase(value.find_last_not_of(" \t") + 1);
            break;
        }
        case Field::Connection:
        case Field::ProxyConnection:
        case Field::TransferEncoding: endListElement(); break;
        case Field::ContentLength:
            endListElement();
            // 1*DIGIT: an empty value is no length.
            if (elementsInField_ == 0) {
                badContentLength_ = true;
            }
            break;
        default: break;
    }
    field_ = Field::Other;
}

// Decides where the body ends, in order of precedence: responses that have no body, then
// Transfer-Encoding, then Content-Length, and otherwise the close of the connection. A bad
// Content-Length is therefore an error only when the first two do not apply; a 304 or a chunked
// response passes despite it.
void ResponseReader::chooseFraming() {
    framing_ = Framing::Close;
    bool noBody = kind_ == RequestKind::Head || kind_ == RequestKind::Connect || statusCode_ / 100 == 1 ||
                  statusCode_ == 204 || statusCode_ == 304;
    if (noBody) {
        framing_ = Framing::None;
        // After 101 the bytes are another protocol's; after CONNECT the tunnel's, or the caller
        // closes the connection at a failure without reading the body.
        soundFraming_ = statusCode_ != 101 && kind_ != RequestKind::Connect;
    } else if (transferEncoding_ && minorVersion_ == 0) {
        // RFC 9112, 6.1: framing from an HTTP/1.0 sender of Transfer-Encoding is not trusted.
        soundFraming_ = false;
    } else if (transferEncoding_) {
        // RFC 9112, 6.3: Transfer-Encoding overrides Content-Length, and the pair is suspect.
        soundFraming_ = !contentLength_;
        // If chunked is not the last coding, nothing marks the end of the body but the close.
        framing_ = chunkedLast_ ? Framing::Chunked : Framing::Close;
    } else if (contentLength_) {
        if (badContentLength_) {
            fail(ResponseError::BadContentLength, nullptr);
            return;
        }
        framing_ = Framing::Length;
        remaining_ = contentLengthValue_;
    }
}

// Runs at the empty line after the head or the trailers. The last field is closed first, because
// its final list element is not judged until then and chooseFraming() depends on it.
void ResponseReader::endHead() {
    endField();
    if (inTrailers_) {
        status_ = Status::Complete;
        state_ = State::Settled;
        return;
    }
    if (statusCode_ / 100 == 1 && statusCode_ != 101) {
        startResponseHead();  // an interim response: the final one follows
        return;
    }
    // A response whose framing is invalid is dropped whole (RFC 9112, 6.3): no headers came.
    chooseFraming();
    if (status_ == Status::Failed) {
        return;
    }
    headersComplete_ = true;
    switch (framing_) {
        case Framing::None: state_ = State::Settled; break;
        // A length of 0 completes at once: feed() enters readBody() only with a byte at hand, and
        // none would come.
        case Framing::Length: state_ = remaining_ == 0 ? State::Settled : State::BodyLength; break;
        case Framing::Chunked: state_ = State::ChunkSize; break;
        case Framing::Close: state_ = State::BodyClose; break;
    }
    if (state_ == State::Settled) {
        status_ = Status::Complete;
    }
}

// The bytes of a field value up to its line end, in one step: Location is appended in one go,
// the lists a byte at a time, anything else is only looked over. Stops at CR, LF or NUL.
const char* ResponseReader::readFieldValue(const char* p, const char* end) {
    // The whole run is found first, so a long value costs one append. A value may arrive in
    // several runs, each handled the same way.
    const char* run = p;
    while (p < end && *p != '\r' && *p != '\n' && *p != '\0') {
        ++p;
    }
    switch (field_) {
        case Field::Location:
            // Blanks are dropped until the first other byte. The flag outlives the call because
            // those leading blanks may be split between two pieces.
            if (!valueStarted_) {
                while (run < p && isBlank(*run)) {
                    ++run;
                }
                valueStarted_ = run < p;
            }
            location_->append(run, static_cast<std::size_t>(p - run));
            break;
        case Field::Connection:
        case Field::ProxyConnection:
        case Field::TransferEncoding:
        case Field::ContentLength:
            for (; run < p; ++run) {
                takeListByte(*run);
            }
            break;
        default: break;
    }
    return p;
}

// Status line and field lines (of the head or of the trailers), up to the end of the section or
// to `end`.
const char* ResponseReader::readHead(const char* p, const char* end) {
    while (p < end) {
        char c = *p++;
        // One byte at a time until the status line is over; statusLineByte() sets the error
        // itself, and p is already past the byte at fault.
        if (state_ <= State::StatusCr) {
            if (!statusLineByte(c)) {
                return p;
            }
            continue;
        }
        switch (state_) {
            case State::LineStart:
                // True means that the section ended or failed. Reading must stop here, as the
                // bytes that follow may be body.
                if (lineStartByte(c)) {
                    return p;
                }
                break;
            case State::Name:
                if (c == ':') {
                    identifyField();
                    state_ = State::Value;
                } else if (isTokenChar(c)) {
                    // A blank is not a token character, so a name with a blank before its colon is
                    // refused.
                    fieldNameByte(c);
                } else {
                    return fail(fieldError(), p - 1);
                }
                break;
            case State::FoldBlanks:
                if (!isBlank(c)) {
                    --p;  // the value's first byte
                    state_ = State::Value;
                }
                break;
            case State::Value:
                // c is already the value's first byte, so the run starts one back. If it reaches
                // the end of the piece, the state stays at Value and the next call goes on from
                // there.
                p = readFieldValue(p - 1, end);
                if (p == end) {
                    return p;
                }
                if (*p == '\0') {
                    return fail(fieldError(), p);
                }
                if (*p++ == '\n') {
                    endValueLine();
                } else {
                    state_ = State::ValueCr;
                }
                break;
            case State::ValueCr:
                if (c == '\n') {
                    endValueLine();
                } else {
                    // A bare CR (RFC 9112, 2.2): a blank in the value.
                    --p;
                    // The byte after the CR has been handed back, so it is read again as part of
                    // the value, even if it is another CR.
                    valueBlank();
                    state_ = State::Value;
                }
                break;
            case State::EndCr:
                if (c != '\n') {
                    return fail(fieldError(), p - 1);  // a bare CR
                }
                endHead();
                // Back to feed(), which looks at the state anew: a body, trailers done, or the
                // status line of the response after an interim one.
                return p;
            default: return p - 1;
        }
    }
    return p;
}

// A line of a field value ended: the next line may continue it.
void ResponseReader::endValueLine() {
    if (field_ == Field::Location) {
        // Trimmed at the end of each line, so that a fold leaves a single blank: "a  " continued
        // by "   b" becomes "a b".
        location_->erase(location_->find_last_not_of(" \t") + 1);
    }
    state_ = State::LineStart;
}

// A blank in the value where the message had a fold or a bare CR.
void ResponseReader::valueBlank() {
    if (field_ == Field::Location) {
        // No blank is added before the value has begun, so a value that starts on the continuation
        // line has no leading blank.
        if (valueStarted_) {
            location_->push_back(' ');
        }
    } else if (field_ != Field::Other) {
        // The list reader gets the blank as well, which keeps "5" continued by "6" from joining
        // into 56.
        takeListByte(' ');
    }
}

// The first byte of a field line, or of the empty line that ends the section; true when it
// ends the section or is at fault.
bool ResponseReader::lineStartByte(char c) {
    if (c == '\r') {
        state_ = State::EndCr;
    } else if (c == '\n') {
        endHead();
        return true;
    } else if (isBlank(c)) {
        // obs-fold (RFC 9112, 5.2): the line goes on the field before, after one blank.
        if (!anyField_) {
            fail(fieldError(), nullptr);
            return true;
        }
        valueBlank();
        state_ = State::FoldBlanks;
    } else if (isTokenChar(c)) {
        // The field before is finished only now, when a first byte that is no blank shows that no
        // continuation line follows.
        endField();
        startField();
        fieldNameByte(c);
        state_ = State::Name;
    } else {
        fail(fieldError(), nullptr);
        return true;
    }
    return false;
}

ResponseError ResponseReader::fieldError() const {
    return inTrailers_ ? ResponseError::BadTrailerField : ResponseError::BadHeaderField;
}

// The line of a chunk's size, its extensions skipped.
const char* ResponseReader::readChunkLine(const char* p, const char* end) {
    // remaining_ is 0 when a size line starts and gathers the hexadecimal digits: "1a" gives 1,
    // then 1 * 16 + 10 = 26. It and the digit count are members, so the line may be split between
    // calls.
    for (; p < end; ++p) {
        char c = *p;
        bool lineEnd = false;
        switch (state_) {
            case State::ChunkSize:
                if (int digit = base::hexDigitValue(c); digit >= 0) {
                    // Shifting by four bits would lose the top digit of anything larger. Leading
                    // zeros do no harm, as the value is tested and not the number of digits.
                    if (remaining_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                        return fail(ResponseError::BadChunkSize, p);
                    }
                    remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(digit);
                    ++chunkDigits_;
                    break;
                }
                // A line without a digit is refused, as it would otherwise pass for size 0 and end
                // the body. After at least one digit the byte is handled like one after the size.
                if (chunkDigits_ == 0) {
                    return fail(ResponseError::BadChunkSize, p);
                }
                [[fallthrough]];
            case State::ChunkSizeBlanks:
                // Once a blank has been seen no digit is accepted, so "1 a" is an error and not
                // 26.
                if (isBlank(c)) {
                    state_ = State::ChunkSizeBlanks;
                } else if (c == ';') {
                    state_ = State::ChunkExtension;
                } else if (c == '\r') {
                    state_ = State::ChunkLineCr;
                } else if (c == '\n') {
                    lineEnd = true;
                } else {
                    return fail(ResponseError::BadChunkSize, p);
                }
                break;
            case State::ChunkExtension:
                if (c == '\r') {
                    state_ = State::ChunkLineCr;
                } else if (c == '\n') {
                    lineEnd = true;
                } else if (isForbiddenControl(c)) {
                    return fail(ResponseError::BadChunkedBody, p);
                }
                break;
            case State::ChunkLineCr:
                if (c != '\n') {
                    return fail(ResponseError::BadChunkedBody, p);
                }
                lineEnd = true;
                break;
            default: return p;
        }
        if (lineEnd) {
            chunkDigits_ = 0;
            // Trailers are read by readHead() again, with inTrailers_ directing the byte count and
            // the errors. anyField_ is cleared so that a first trailer line beginning with a blank
            // is refused instead of continuing a field of the head.
            if (remaining_ == 0) {
                // The last chunk: the trailers follow, then the empty line.
                inTrailers_ = true;
                anyField_ = false;
                state_ = State::LineStart;
            } else {
                state_ = State::ChunkData;
            }
            return p + 1;
        }
    }
    return p;
}

// Takes as much as the current state allows and returns; feed() calls again while bytes remain. It
// needs at least one byte, since the end of a chunk is tested without a bounds check.
const char* ResponseReader::readBody(const char* p, const char* end) {
    auto available = static_cast<std::uint64_t>(end - p);
    switch (state_) {
        case State::BodyClose: bodyReceived_ += available; return end;
        case State::BodyLength:
        case State::ChunkData: {
            // Never past the end of the body or chunk, so bytes beyond stay for the next step.
            // With a length of 10 and 14 bytes at hand, n is 10 and feed() sees 4 extra.
            std::uint64_t n = std::min(available, remaining_);
            remaining_ -= n;
            bodyReceived_ += n;
            p += n;
            if (remaining_ == 0) {
                if (state_ == State::BodyLength) {
                    status_ = Status::Complete;
                    state_ = State::Settled;
                } else {
                    // remaining_ is 0 again at this point, which the next size line relies on when
                    // it shifts in its digits.
                    state_ = State::ChunkDataEnd;
                }
            }
            return p;
        }
        case State::ChunkDataEnd:
        case State::ChunkDataCr:
            // The data of a chunk must be followed by CR LF or a lone LF. Any other byte, a second
            // CR included, means that the size and the data do not agree.
            if (*p == '\r' && state_ == State::ChunkDataEnd) {
                state_ = State::ChunkDataCr;
            } else if (*p == '\n') {
                state_ = State::ChunkSize;
            } else {
                return fail(ResponseError::BadChunkedBody, p);
            }
            return p + 1;
        default: return readChunkLine(p, end);
    }
}

}  // namespace http
