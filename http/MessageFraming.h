// Where an HTTP/1.1 message body ends (RFC 9112 section 6), for a proxy that carries many
// requests per connection: from the header block, which kind of body follows, and then,
// byte by byte as it arrives, how much of what follows belongs to that body.
#pragma once

#include "http/HeaderFields.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
Framing RequestFraming(const HeaderFields& fields);

// As for requests, plus: the answer to HEAD, 1xx, 204, 304 and a 2xx to CONNECT have no
// body; a response with neither field, or with a coding list that does not end in chunked
// (any codings, "identity" and "gzip" too), runs until close.
Framing ResponseFraming(std::string_view headerBlock, std::string_view requestMethod);
Framing ResponseFraming(const HeaderFields& fields, std::string_view requestMethod);

// The transfer codings named by every Transfer-Encoding line, in order, lower case, parameters
// and empty list elements dropped; empty when there is no such line.
std::vector<std::string> TransferCodings(std::string_view headerBlock);
std::vector<std::string> TransferCodings(const HeaderFields& fields);

// The status code of "HTTP/x.y NNN ...", -1 when the start line is not such a line.
int StatusCodeOf(std::string_view headerBlock);
int StatusCodeOfLine(std::string_view statusLine);

// True for an interim answer: a 1xx status other than 101, which a final response follows.
bool IsInterimStatus(int status);

// True for the version of a request line older than HTTP/1.1 ("HTTP/1.0", "HTTP/0.9"): such a
// client knows neither transfer codings nor interim answers (RFC 9112 section 6.1, RFC 9110
// section 15.2).
bool BeforeHttp11(std::string_view version);

// Takes the bytes an origin sends for one request, split anywhere, up to the end of its final
// response header: any number of interim answers first, each ending at its empty line. Each
// call looks at the new bytes once and keeps only the bytes of the header it is in, so a burst
// of interim answers costs time in proportion to its bytes.
class ResponseHeadReader {
public:
    static constexpr int MaxInterim = 100;               // interim answers to one request; more is a fault
    static constexpr std::size_t MaxHeaderBytes = 65536; // one header block with its empty line

    enum class Result {
        NeedMore,       // every byte taken; the header goes on in the next bytes
        Interim,        // Header() is an interim answer; what follows is the next header
        Final,          // Header() is the final response header (also 101); the body follows
        TooManyInterim, // a further interim answer after MaxInterim of them
        TooLarge        // a header block longer than MaxHeaderBytes
    };

    // Takes bytes from the front of `data`, at most up to the end of one header block, and
    // says how many in `taken`. After a fault it takes nothing and says the fault again.
    Result Take(std::string_view data, std::size_t& taken);

    // The header block of the last Interim or Final: start line and header lines, each
    // ending in CR LF, without the empty line. Valid until the next call of Take.
    const std::string& Header() const { return header_; }
    int Status() const { return status_; } // of Header(), -1 when unreadable
    int InterimCount() const { return interim_; }
    void Reset() { *this = ResponseHeadReader(); }

private:
    std::string header_; // the bytes of the header being collected, or of the last one taken
    bool complete_ = false;
    int status_ = -1;
    int interim_ = 0;
    Result fault_ = Result::NeedMore; // TooManyInterim or TooLarge once one is seen
};

// Takes the bytes a client sends, split anywhere, up to the end of one request header: the
// request side's twin of ResponseHeadReader. Each call looks at the new bytes once (and at the
// last bytes kept from before), and the header is read into its fields once, when it ends.
class RequestHeadReader {
public:
    static constexpr std::size_t MaxHeaderBytes = 65536; // one header block with its empty line

    enum class Result {
        NeedMore,      // every byte taken; the header goes on in the next bytes
        Complete,      // Header() and Fields() are the request header; its body or the next request follows
        TooLarge,      // a header block longer than MaxHeaderBytes
        StrayLineBreak // a line break other than CR LF: such a header would end here and elsewhere differently
    };

    // Takes bytes from the front of `data`, at most up to the end of the header, and says how
    // many in `taken`. After a fault it takes nothing and says the fault again; Pending() then
    // holds what was collected, the bytes of the call that found the fault included.
    Result Take(std::string_view data, std::size_t& taken);

    // After Complete: the request line and header lines, each ending in CR LF, without the empty
    // line, and its fields; both stay until the next call of Take or Reset.
    const std::string& Header() const { return header_; }
    HeaderFields& Fields() { return fields_; }
    // The bytes of a header that has not ended yet; empty after Complete.
    std::string_view Pending() const { return complete_ ? std::string_view() : std::string_view(header_); }
    // Drops whatever was collected: the next bytes start a new header.
    void Reset() { *this = RequestHeadReader(); }

private:
    std::string header_; // the bytes of the header being collected, or of the last one taken
    HeaderFields fields_;
    bool complete_ = false;
    Result fault_ = Result::NeedMore; // TooLarge or StrayLineBreak once one is seen
};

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
    std::size_t lineBytes_ = 0;     // of the current chunk-size or trailer line
    std::size_t trailerBytes_ = 0;  // of the whole trailer section
};

} // namespace vp
