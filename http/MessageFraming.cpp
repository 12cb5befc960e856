#include "http/MessageFraming.h"

#include "http/HeaderBlock.h"
#include "http/HeaderFields.h"
#include "http/RequestSyntax.h"
#include "http/Text.h"

#include <algorithm>
#include <vector>

namespace vp {

namespace {

constexpr std::int64_t maxChunkSize = std::int64_t{1} << 40;
constexpr std::size_t maxChunkLine = 16 * 1024;      // chunk-size line with its extensions
constexpr std::size_t maxTrailerSection = 64 * 1024; // all trailer lines of a message
// Eighteen digits reach at most 999,999,999,999,999,999, below the signed 64-bit limit of about
// 9.22 * 10^18, so the sum in ReadContentLength cannot overflow.
constexpr std::size_t maxLengthDigits = 18;          // keeps a Content-Length inside 64 bits

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsFramingName(std::string_view name)
{
    return IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding");
}

// Works on a raw line and compares only its beginning, so neither blanks in front nor whatever
// stands between name and colon hides the field.
bool StartsWithFramingName(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    return IStartsWith(text, "Content-Length") || IStartsWith(text, "Transfer-Encoding");
}

// Control bytes other than HT may not appear inside chunk-size, extension or trailer lines.
bool IsControl(char c)
{
    // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7F;
}

// What the framing fields of a header block say, before the message kind is considered.
struct FramingFields {
    std::string error; // empty when the fields are consistent
    bool hasLength = false;
    std::int64_t length = 0;
    bool hasCoding = false;
    std::vector<std::string> codings; // lower case, in order, parameters dropped
};

// Returns false every time, so a check can store its reason and leave in one statement.
bool Fail(FramingFields& f, std::string_view why)
{
    f.error = std::string(why);
    return false;
}

// Accepts a list as long as its elements agree, within one field and across repeated ones, since
// `f` carries the length found so far: "5, 5" gives 5, "5, 6" is a conflict, and "5," fails on its
// empty last element.
bool ReadContentLength(FramingFields& f, std::string_view value)
{
    if (value.empty())
        return Fail(f, "empty Content-Length");
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view element = TrimBlanks(value.substr(0, comma));
        if (element.empty() || !std::all_of(element.begin(), element.end(), IsDigit))
            return Fail(f, "invalid Content-Length");
        // Leading zeros do not count toward the digit limit: "007" is read from its last digit. An
        // element of zeros alone keeps one of them, so "000" reads as 0.
        std::size_t start = element.find_first_not_of('0');
        if (start == std::string_view::npos)
            start = element.size() - 1;
        if (element.size() - start > maxLengthDigits)
            return Fail(f, "Content-Length too large");
        std::int64_t n = 0;
        for (char c : element.substr(start))
            n = n * 10 + (c - '0');
        if (f.hasLength && n != f.length)
            return Fail(f, "conflicting Content-Length values");
        f.hasLength = true;
        f.length = n;
        if (comma == std::string_view::npos)
            return true;
        value.remove_prefix(comma + 1);
    }
}

// Adds to the codings already found, so several fields read like one list in their order:
// "gzip;x=1, Chunked" adds "gzip" and "chunked". An empty value still sets hasCoding, which lets
// ScanFramingFields tell an empty field from an absent one.
void ReadCodings(FramingFields& f, std::string_view value)
{
    f.hasCoding = true;
    while (true) {
        const std::size_t comma = value.find(',');
        std::string_view element = value.substr(0, comma);
        element = TrimBlanks(element.substr(0, element.find(';')));
        if (!element.empty()) // a list may hold empty elements
            f.codings.push_back(LowerCase(element));
        if (comma == std::string_view::npos)
            return;
        value.remove_prefix(comma + 1);
    }
}

// True when a folded field has a continuation line that begins like a framing field: a
// recipient that takes the fold for a line of its own would read that field.
bool FoldHidesFramingField(const HeaderField& field)
{
    bool hides = false;
    ForEachHeaderLine(field.written, [&](const HeaderLineToken& line) {
        // Read on its own, the field's text has its own first line as the start line. That line is
        // passed over when it gave the field a name, because the caller judges the name itself;
        // without a name it is examined like the continuation lines.
        hides = StartsWithFramingName(line.text) && (!line.first || field.name.empty());
        return !hides;
    });
    return hides;
}

// Looks at every field, since a fold in an unrelated one can hide a framing field. Flaws in how a
// framing field is written are refused before its value is read. A length and codings may both be
// filled in; the callers choose between them.
bool ScanFramingFields(const HeaderFields& fields, FramingFields& f)
{
    for (const HeaderField& field : fields.Fields()) {
        const bool framing = IsFramingName(field.name);
        // A recipient that ends lines only at CR LF would see this field as part of another
        // line, or another line as part of it.
        if (framing && (field.flaws & (FlawBareCR | FlawBareLF)) != 0)
            return Fail(f, "framing field behind a bare LF");
        if ((field.flaws & FlawObsFold) != 0) {
            // An obsolete line folding continues the field before it; a recipient that trims it
            // instead would read a field of its own.
            if (framing || FoldHidesFramingField(field))
                return Fail(f, "folded framing field");
        }
        if (!framing)
            continue;
        if ((field.flaws & FlawBlankBeforeColon) != 0)
            return Fail(f, "white space around a framing field name");
        if (IEquals(field.name, "Content-Length")) {
            if (!ReadContentLength(f, field.value))
                return false;
        } else {
            ReadCodings(f, field.value);
        }
    }
    if (f.hasCoding) {
        // After this check a set hasCoding means at least one coding, which the callers rely on
        // when they call codings.back().
        if (f.codings.empty())
            return Fail(f, "empty Transfer-Encoding");
        // RFC 9112 section 6.1: a sender applies chunked at most once.
        if (std::count(f.codings.begin(), f.codings.end(), "chunked") > 1)
            return Fail(f, "chunked applied more than once");
    }
    return true;
}

// How many of `available` bytes a body still `wanted` takes.
std::size_t TakeCount(std::int64_t wanted, std::size_t available)
{
    return static_cast<std::size_t>(std::min<std::int64_t>(wanted, static_cast<std::int64_t>(available)));
}

Framing Error(std::string why)
{
    Framing framing;
    framing.ok = false;
    framing.error = std::move(why);
    return framing;
}

Framing Of(BodyKind kind, std::int64_t length = 0)
{
    Framing framing;
    framing.kind = kind;
    framing.length = length;
    return framing;
}

} // namespace

Framing RequestFraming(std::string_view headerBlock)
{
    return RequestFraming(HeaderFields(headerBlock));
}

Framing RequestFraming(const HeaderFields& fields)
{
    FramingFields f;
    if (!ScanFramingFields(fields, f))
        return Error(f.error);
    // "identity, chunked" passes, "gzip, chunked" stops at the unknown coding, and "chunked,
    // identity" gets through the loop but fails on its last element.
    if (f.hasCoding) {
        // A request body ends only with a final chunked (RFC 9112 section 6.3, item 4), and a
        // coding we cannot decode is refused as well (section 6.1).
        for (const std::string& coding : f.codings)
            if (coding != "chunked" && coding != "identity")
                return Error("unknown transfer coding");
        if (f.codings.back() != "chunked")
            return Error("unknown transfer coding: the last one is not chunked");
        return Of(BodyKind::Chunked);
    }
    if (f.hasLength)
        return Of(BodyKind::Length, f.length);
    // Without either field a request has no body, whereas a response in the same case runs until
    // the connection closes.
    return Of(BodyKind::None);
}

Framing ResponseFraming(std::string_view headerBlock, std::string_view requestMethod)
{
    return ResponseFraming(HeaderFields(headerBlock), requestMethod);
}

Framing ResponseFraming(const HeaderFields& fields, std::string_view requestMethod)
{
    const int status = StatusCodeOfLine(fields.StartLine());
    if (status < 0)
        return Error("unreadable status line");
    // These answers have no body whatever their fields say, so they are settled before the scan: a
    // HEAD answer may carry the Content-Length of a body that is not sent, and a flawed framing
    // field does not fail it.
    if (IEquals(requestMethod, "HEAD") || (status >= 100 && status < 200) || status == 204 || status == 304)
        return Of(BodyKind::None);
    if (IEquals(requestMethod, "CONNECT") && status >= 200 && status < 300)
        return Of(BodyKind::None); // the connection becomes a tunnel right behind the header
    FramingFields f;
    if (!ScanFramingFields(fields, f))
        return Error(f.error);
    // RFC 9112 section 6.3, item 4: a response whose codings do not end in chunked is read
    // until the origin closes; Transfer-Encoding overrides any Content-Length (item 3).
    if (f.hasCoding)
        return Of(f.codings.back() == "chunked" ? BodyKind::Chunked : BodyKind::UntilClose);
    if (f.hasLength)
        return Of(BodyKind::Length, f.length);
    return Of(BodyKind::UntilClose);
}

std::vector<std::string> TransferCodings(std::string_view headerBlock)
{
    return TransferCodings(HeaderFields(headerBlock));
}

// Lists the codings without judging them: none of the checks of ScanFramingFields apply, and the
// list is empty when there is no such field.
std::vector<std::string> TransferCodings(const HeaderFields& fields)
{
    FramingFields f;
    for (std::string_view value : fields.Values("Transfer-Encoding"))
        ReadCodings(f, value);
    // A member of a local object is not moved on return by itself, so without std::move the list
    // would be copied.
    return std::move(f.codings);
}

int StatusCodeOf(std::string_view headerBlock)
{
    return StatusCodeOfLine(StartLine(headerBlock));
}

int StatusCodeOfLine(std::string_view line)
{
    if (line.substr(0, 5) != "HTTP/")
        return -1;
    const std::size_t space = line.find(' ');
    // The line must hold three characters behind the space: in "HTTP/1.1 200" the space is at 8
    // and the 12 characters just suffice.
    if (space == std::string_view::npos || line.size() < space + 4)
        return -1;
    const std::string_view code = line.substr(space + 1, 3);
    if (!std::all_of(code.begin(), code.end(), IsDigit))
        return -1;
    // The code must end the line or be followed by a space, so "HTTP/1.1 2000" is unreadable
    // instead of being taken for 200.
    if (line.size() > space + 4 && line[space + 4] != ' ')
        return -1;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// 101 counts as final because the connection changes protocol behind it and no further HTTP
// response to that request follows.
bool IsInterimStatus(int status)
{
    return status >= 100 && status < 200 && status != 101;
}

bool BeforeHttp11(std::string_view version)
{
    return version == "HTTP/1.0" || version.substr(0, 7) == "HTTP/0.";
}

namespace {

// Where the empty line that ends a header lies in `data`, the bytes that follow `collected`:
// the offset just behind it, or npos. Looked for first across the seam with the bytes collected
// before, then inside the new bytes alone.
std::size_t HeaderEndIn(std::string_view collected, std::string_view data)
{
    if (!collected.empty()) {
        const std::size_t kept = std::min<std::size_t>(collected.size(), 3);
        std::string seam(collected.substr(collected.size() - kept));
        seam.append(data.substr(0, 3));
        const std::size_t at = seam.find("\r\n\r\n");
        if (at != std::string::npos)
            return at + 4 - kept;
    }
    const std::size_t at = data.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string_view::npos : at + 4;
}

} // namespace

ResponseHeadReader::Result ResponseHeadReader::Take(std::string_view data, std::size_t& taken)
{
    taken = 0;
    if (fault_ != Result::NeedMore)
        return fault_;
    if (complete_) {
        header_.clear();
        complete_ = false;
        status_ = -1;
    }
    const std::size_t end = HeaderEndIn(header_, data);
    const std::size_t blockBytes = header_.size() + (end == std::string_view::npos ? data.size() : end);
    if (blockBytes > MaxHeaderBytes) {
        fault_ = Result::TooLarge;
        return fault_;
    }
    if (end == std::string_view::npos) {
        header_.append(data);
        taken = data.size();
        return Result::NeedMore;
    }
    header_.append(data.substr(0, end));
    header_.resize(header_.size() - 2); // the empty line is not part of the block
    status_ = StatusCodeOf(header_);
    if (IsInterimStatus(status_)) {
        if (interim_ == MaxInterim) {
            fault_ = Result::TooManyInterim;
            return fault_;
        }
        ++interim_;
    }
    complete_ = true;
    taken = end;
    return IsInterimStatus(status_) ? Result::Interim : Result::Final;
}

RequestHeadReader::Result RequestHeadReader::Take(std::string_view data, std::size_t& taken)
{
    taken = 0;
    if (fault_ != Result::NeedMore)
        return fault_;
    if (complete_) {
        header_.clear();
        fields_ = HeaderFields();
        complete_ = false;
    }
    const std::size_t end = HeaderEndIn(header_, data);
    const std::size_t before = header_.size();
    if (header_.size() + (end == std::string_view::npos ? data.size() : end) > MaxHeaderBytes) {
        header_.append(data);
        fault_ = Result::TooLarge;
        return fault_;
    }
    if (end == std::string_view::npos) {
        header_.append(data);
        // Only the new bytes and the one before them can hold a new stray line break.
        if (HasStrayLineBreak(header_, before > 0 ? before - 1 : 0)) {
            fault_ = Result::StrayLineBreak;
            return fault_;
        }
        taken = data.size();
        return Result::NeedMore;
    }
    header_.append(data.substr(0, end));
    // The same rule for a header that ended in these bytes, so that where the bytes were split
    // never decides what the header is.
    if (HasStrayLineBreak(header_, before > 0 ? before - 1 : 0)) {
        header_.append(data.substr(end));
        fault_ = Result::StrayLineBreak;
        return fault_;
    }
    header_.resize(header_.size() - 2); // the empty line is not part of the block
    fields_ = HeaderFields(header_);
    complete_ = true;
    taken = end;
    return Result::Complete;
}

BodyFramer::BodyFramer(BodyKind kind, std::int64_t length) : kind_(kind)
{
    switch (kind) {
    case BodyKind::None:
        state_ = State::Done;
        break;
    case BodyKind::Length:
        // A negative length counts as 0, and an empty body is done at once, before any call to
        // Consume.
        remaining_ = std::max<std::int64_t>(length, 0);
        state_ = remaining_ == 0 ? State::Done : State::Data;
        break;
    case BodyKind::Chunked:
        state_ = State::Size;
        break;
    case BodyKind::UntilClose:
        state_ = State::Data;
        break;
    }
}

bool BodyFramer::Done() const
{
    return state_ == State::Done;
}

bool BodyFramer::Failed() const
{
    return state_ == State::Failed;
}

std::int64_t BodyFramer::PayloadBytes() const
{
    return payload_;
}

// Returns how many bytes of `data` belong to the body; the rest is left for whatever follows.
// Payload is appended to `decoded` unless it is null, and is counted either way.
std::size_t BodyFramer::Consume(std::string_view data, std::string* decoded)
{
    if (state_ == State::Done || state_ == State::Failed)
        return 0;
    switch (kind_) {
    case BodyKind::None:
        return 0;
    case BodyKind::Length: {
        const std::size_t n = TakeCount(remaining_, data.size());
        if (decoded)
            decoded->append(data.substr(0, n));
        remaining_ -= static_cast<std::int64_t>(n);
        payload_ += static_cast<std::int64_t>(n);
        if (remaining_ == 0)
            state_ = State::Done;
        return n;
    }
    // This kind never becomes Done by itself: only the closing of the connection ends the body,
    // and the caller has to notice that.
    case BodyKind::UntilClose:
        if (decoded)
            decoded->append(data);
        payload_ += static_cast<std::int64_t>(data.size());
        return data.size();
    case BodyKind::Chunked:
        return ConsumeChunked(data, decoded);
    }
    return 0;
}

// Steps through the chunked form with its position kept in state_, so input may be split at any
// byte. Only chunk data reaches `decoded` and payload_; sizes, extensions, line ends and trailers
// are checked and dropped.
std::size_t BodyFramer::ConsumeChunked(std::string_view data, std::string* decoded)
{
    std::size_t i = 0;
    // The count returned on failure is the offset of the byte that was refused; payload already
    // appended before it stays in `decoded`.
    const auto fail = [this, &i] {
        state_ = State::Failed;
        return i;
    };
    while (i < data.size()) {
        const char c = data[i];
        switch (state_) {
        case State::Size: {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0) {
                if (sizeDigits_ == 0)
                    return fail();
                state_ = State::Extension;
                extensionStarted_ = false;
                continue; // the same byte, read as part of what follows the size
            }
            // "1a" gives 1 and then 1 * 16 + 10 = 26. The limit is tested at each digit, so the
            // size is at most 2^40 before the next multiplication; the line limit stops endless
            // leading zeros.
            chunkSize_ = chunkSize_ * 16 + digit;
            if (chunkSize_ > maxChunkSize || ++lineBytes_ > maxChunkLine)
                return fail();
            ++sizeDigits_;
            ++i;
            break;
        }
        case State::Extension:
            // The CR must be tested before IsControl, which would refuse it too. "5 ;x=1" is
            // accepted, "5 x" is not.
            if (c == '\r') {
                state_ = State::SizeLF;
            } else if (c == '\n' || IsControl(c) || ++lineBytes_ > maxChunkLine) {
                return fail();
            } else if (!extensionStarted_) {
                // Only blanks may stand between the size and the first ";".
                if (c == ';')
                    extensionStarted_ = true;
                else if (!IsBlank(c))
                    return fail();
            }
            ++i;
            break;
        case State::SizeLF:
            if (c != '\n')
                return fail();
            ++i;
            // The size moves to remaining_ before the line's counters are cleared for the next
            // chunk. Size 0 is the last chunk and goes to the trailers, so Data is entered only
            // with bytes still to come.
            remaining_ = chunkSize_;
            state_ = chunkSize_ == 0 ? State::TrailerStart : State::Data;
            chunkSize_ = 0;
            sizeDigits_ = 0;
            lineBytes_ = 0;
            break;
        case State::Data: {
            const std::size_t n = TakeCount(remaining_, data.size() - i);
            if (decoded)
                decoded->append(data.substr(i, n));
            payload_ += static_cast<std::int64_t>(n);
            remaining_ -= static_cast<std::int64_t>(n);
            i += n;
            if (remaining_ == 0)
                state_ = State::DataCR;
            break;
        }
        case State::DataCR:
            if (c != '\r')
                return fail();
            ++i;
            state_ = State::DataLF;
            break;
        case State::DataLF:
            if (c != '\n')
                return fail();
            ++i;
            state_ = State::Size;
            break;
        case State::TrailerStart:
            if (c == '\r') {
                ++i;
                state_ = State::FinalLF;
            } else {
                // The byte is not consumed here, so Trailer checks and counts it as the first of
                // its line.
                state_ = State::Trailer;
            }
            break;
        case State::Trailer:
            if (c == '\r')
                state_ = State::TrailerLF;
            else if (c == '\n' || IsControl(c))
                return fail();
            // trailerBytes_ is not reset between lines, so the limit holds for all trailer lines
            // together.
            if (++trailerBytes_ > maxTrailerSection)
                return fail();
            ++i;
            break;
        case State::TrailerLF:
            if (c != '\n')
                return fail();
            ++i;
            state_ = State::TrailerStart;
            break;
        case State::FinalLF:
            if (c != '\n')
                return fail();
            ++i;
            state_ = State::Done;
            // Leaves at once, so bytes behind the body are not touched and can be read as the next
            // message.
            return i;
        case State::Done:
        case State::Failed:
            return i;
        }
    }
    return i;
}

} // namespace vp
