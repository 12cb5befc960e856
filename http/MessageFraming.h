// Where an HTTP/1.1 message body ends (RFC 9112 section 6), for a proxy that carries many
// requests per connection: from the header block, which kind of body follows, and then,
// byte by byte as it arrives, how much of what follows belongs to that body.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vp {

enum class BodyKind {
    None,      // no body: the next message starts right behind the header
    Length,    // exactly `length` bytes (Content-Length)
    Chunked,   // chunked transfer coding, ended by its last chunk and trailer section
    UntilClose // a response body that ends when the origin closes the connection
};

struct Framing {
    bool ok = true; // false: the framing is faulty or ambiguous; close the connection
    BodyKind kind = BodyKind::None;
    std::int64_t length = 0; // for Length
    std::string error;       // why ok is false
};

// headerBlock: start line + header lines each ending CR LF, without the empty line.
// Transfer-Encoding ending in chunked wins over Content-Length; a request without either
// has no body. Codings other than chunked and identity, Content-Length values that differ,
// and framing fields smuggled behind a bare LF are errors.
Framing RequestFraming(std::string_view headerBlock);

// As for requests, plus: the answer to HEAD, 1xx, 204, 304 and a 2xx to CONNECT have no
// body; a response with neither field (or a coding list not ending in chunked) runs until close.
Framing ResponseFraming(std::string_view headerBlock, std::string_view requestMethod);

// The status code of "HTTP/x.y NNN ...", -1 when the start line is not such a line.
int StatusCodeOf(std::string_view headerBlock);

// Follows one message body through the bytes of a connection, split anywhere.
class BodyFramer {
public:
    BodyFramer() = default; // kind None: done at once
    BodyFramer(BodyKind kind, std::int64_t length);

    // Takes bytes that follow the header (or earlier body bytes); returns how many of them belong to
    // this message's body (<= data.size()); the rest belongs to whatever follows on the connection.
    // When `decoded` is given, the body payload (chunked coding removed) is appended to it.
    std::size_t Consume(std::string_view data, std::string* decoded = nullptr);

    bool Done() const;                 // the whole body has been seen (never for UntilClose)
    bool Failed() const;               // malformed chunked coding: the connection must be closed
    std::int64_t PayloadBytes() const; // body payload bytes seen so far (decoded)
    BodyKind Kind() const { return kind_; }

private:
    enum class State {
        Size,         // chunk-size digits
        Extension,    // blanks and ";ext" behind the size, up to CR
        SizeLF,       // LF ending the chunk-size line
        Data,         // chunk data
        DataCR,       // CR behind the chunk data
        DataLF,       // LF behind the chunk data
        TrailerStart, // start of a trailer line, or the empty line ending the message
        Trailer,      // inside a trailer line, up to CR
        TrailerLF,    // LF ending a trailer line
        FinalLF,      // LF of the empty line
        Done,
        Failed
    };

    std::size_t ConsumeChunked(std::string_view data, std::string* decoded);

    BodyKind kind_ = BodyKind::None;
    State state_ = State::Done;
    std::int64_t remaining_ = 0; // of the body (Length) or of the current chunk (Chunked)
    std::int64_t payload_ = 0;
    std::int64_t chunkSize_ = 0;
    int sizeDigits_ = 0;
    bool extensionStarted_ = false; // a ";" was seen behind the chunk size
    std::size_t lineBytes_ = 0;    // of the current chunk-size or trailer line
    std::size_t trailerBytes_ = 0; // of the whole trailer section
};

} // namespace vp
