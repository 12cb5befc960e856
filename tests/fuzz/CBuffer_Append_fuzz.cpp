// CBuffer::Append with the message framing behind it, as the engine drives them: the bytes of
// a connection arrive in pieces, a header is collected, its framing decides how much of what
// follows is the body, and the rest starts the next message.
//
// Checked: a received header ends in CR LF and holds no empty line; header and data are exactly
// the bytes collected since the message started; BodyFramer never takes more than it is given
// and stops early only when done or failed; fed whole, byte by byte or in other pieces, a body
// gives the same count, payload and end state; a body written in chunked coding decodes back.
#include "FuzzSupport.h"
#include "engine/CBuffer.h"
#include "http/MessageFraming.h"
#include "http/RequestSyntax.h"

#include <string>
#include <vector>

namespace {

using vp::BodyFramer;
using vp::BodyKind;
using vp::fuzz::Printable;
using vp::fuzz::Random;

struct BodyResult {
    std::size_t taken = 0;
    std::string decoded;
    bool done = false;
    bool failed = false;
    std::int64_t payload = 0;
    bool operator==(const BodyResult&) const = default;
};

std::string Describe(const BodyResult& r)
{
    return "taken " + std::to_string(r.taken) + " payload " + std::to_string(r.payload) + " done " +
           std::to_string(r.done) + " failed " + std::to_string(r.failed);
}

// Feeds `bytes` to a framer in the pieces given by `cuts` (ascending offsets) and checks every call.
BodyResult FeedBody(BodyKind kind, std::int64_t length, std::string_view bytes, const std::vector<std::size_t>& cuts)
{
    BodyFramer framer(kind, length);
    BodyResult r;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        const std::string_view piece = bytes.substr(from, to - from);
        const bool finishedBefore = framer.Done() || framer.Failed();
        const std::size_t n = framer.Consume(piece, &r.decoded);
        VP_FUZZ_CHECK(n <= piece.size(), "the framer took more than it was given");
        if (finishedBefore)
            VP_FUZZ_CHECK(n == 0, "a finished framer took bytes");
        if (n < piece.size())
            VP_FUZZ_CHECK(framer.Done() || framer.Failed(), "the framer stopped early without being done");
        VP_FUZZ_CHECK(!(framer.Done() && framer.Failed()), "done and failed at once");
        r.taken += n;
        from = to;
    }
    r.done = framer.Done();
    r.failed = framer.Failed();
    r.payload = framer.PayloadBytes();
    VP_FUZZ_CHECK(static_cast<std::int64_t>(r.decoded.size()) == r.payload,
                  "decoded size differs from the payload count");
    switch (kind) {
    case BodyKind::None:
        VP_FUZZ_CHECK(r.taken == 0 && r.done, "a message without body took bytes");
        break;
    case BodyKind::Length:
        VP_FUZZ_CHECK(r.decoded == bytes.substr(0, r.taken), "a Content-Length body is not its own bytes");
        VP_FUZZ_CHECK(r.payload <= std::max<std::int64_t>(length, 0), "more than Content-Length taken");
        VP_FUZZ_CHECK(r.done == (r.payload == std::max<std::int64_t>(length, 0)), "done before or after the length");
        break;
    case BodyKind::UntilClose:
        VP_FUZZ_CHECK(r.taken == bytes.size() && !r.done && r.decoded == bytes, "a body until close left bytes");
        break;
    case BodyKind::Chunked:
        VP_FUZZ_CHECK(r.payload <= static_cast<std::int64_t>(r.taken), "chunked payload larger than its coding");
        break;
    }
    return r;
}

// Whole, byte by byte and in random pieces: all the same.
BodyResult CheckBodySplits(BodyKind kind, std::int64_t length, std::string_view bytes, Random& random)
{
    const BodyResult whole = FeedBody(kind, length, bytes, {});
    const BodyResult single = FeedBody(kind, length, bytes, vp::fuzz::EveryByte(bytes.size()));
    VP_FUZZ_CHECK(single == whole, "byte by byte: " + Describe(single) + " whole: " + Describe(whole));
    const BodyResult pieces = FeedBody(kind, length, bytes, vp::fuzz::RandomCuts(bytes.size(), random, 3));
    VP_FUZZ_CHECK(pieces == whole, "in pieces: " + Describe(pieces) + " whole: " + Describe(whole));
    return whole;
}

// The payload in chunked coding, with chunk sizes, extensions and trailers from the generator.
void CheckChunkedRoundTrip(std::string_view payload, Random& random)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string coded;
    std::size_t at = 0;
    while (at < payload.size()) {
        const std::size_t size = std::min(payload.size() - at, 1 + random.Below(64));
        std::string digits;
        for (std::size_t n = size; n > 0; n /= 16)
            digits.insert(digits.begin(), hex[n % 16]);
        coded += std::string(random.Below(3), '0') + digits;
        if (random.Below(4) == 0)
            coded += " ;name=\"value\"";
        coded += "\r\n";
        coded.append(payload.substr(at, size));
        coded += "\r\n";
        at += size;
    }
    coded += "0\r\n";
    if (random.Below(2) == 0)
        coded += "Trailer-Field: x\r\n";
    coded += "\r\n";
    const std::string next = "GET http://next/ HTTP/1.1\r\n";
    const std::string stream = coded + next;
    const BodyResult r = CheckBodySplits(BodyKind::Chunked, 0, stream, random);
    VP_FUZZ_CHECK(r.done && !r.failed, "well-formed chunked coding was not read to its end: " + Describe(r));
    VP_FUZZ_CHECK(r.taken == coded.size(),
                  "chunked coding took " + std::to_string(r.taken) + " of " + std::to_string(coded.size()) + " bytes");
    VP_FUZZ_CHECK(r.decoded == payload, "chunked payload decoded differently");
}

void CheckHeader(const vp::CBuffer& b, const std::string& pending)
{
    const std::string& header = b.Header.Data();
    VP_FUZZ_CHECK(header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0,
                  "a received header does not end in CR LF: " + Printable(header));
    VP_FUZZ_CHECK(header.find("\r\n\r\n") == std::string::npos, "a received header holds an empty line");
    VP_FUZZ_CHECK(b.PendingHeaderBytes() == 0, "header bytes still pending after the header");
    const std::size_t end = pending.find("\r\n\r\n");
    VP_FUZZ_CHECK(end != std::string::npos && end + 2 == header.size() && pending.compare(0, end + 2, header) == 0,
                  "the header is not the collected bytes up to the first empty line: " + Printable(pending));
    VP_FUZZ_CHECK(b.Data.Data() == std::string_view(pending).substr(end + 4), "the data behind the header differs");
    if (b.HeaderType == 1)
        VP_FUZZ_CHECK(b.ResponseHeader.Header == header, "the response header record is not the header");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = vp::fuzz::AsText(data, size);
    Random random(input);

    vp::CBuffer b;
    b.HeaderType = input.substr(0, 5) == "HTTP/" ? 1 : 0;
    b.ClearBuffer(random.Below(2) == 0);
    const std::string_view methods[] = {"GET", "HEAD", "POST", "CONNECT"};
    const std::string_view method = methods[random.Below(4)];

    // The bytes of the connection not yet given to the buffer, in the pieces they arrive in.
    std::string stream(input);
    for (int messages = 0; !stream.empty() && messages < 64; ++messages) {
        std::string pending; // what the buffer collected for this message
        std::size_t at = 0;
        while (at < stream.size() && !b.HeaderReceived) {
            const std::size_t n = std::min(stream.size() - at, 1 + random.Below(random.Below(4) == 0 ? 8 : 200));
            const std::string_view piece = std::string_view(stream).substr(at, n);
            at += n;
            const bool restarts = vp::IsHeaderStart(piece);
            const vp::RequestHeadReader::Result result = b.Append(piece);
            if (restarts)
                pending = piece;
            else
                pending += piece;
            if (result == vp::RequestHeadReader::Result::TooLarge ||
                result == vp::RequestHeadReader::Result::StrayLineBreak) {
                // The engine refuses the request and closes the connection.
                VP_FUZZ_CHECK(!b.HeaderReceived && b.PendingHeader() == pending, "a fault lost collected bytes");
                VP_FUZZ_CHECK(result == vp::RequestHeadReader::Result::TooLarge
                                  ? pending.size() > vp::CBuffer::MaxHeaderBytes
                                  : vp::HasStrayLineBreak(pending, 0),
                              "a fault the collected bytes do not show: " + Printable(pending.substr(0, 200)));
                break;
            }
            if (!b.HeaderReceived) {
                VP_FUZZ_CHECK(b.PendingHeaderBytes() == pending.size(),
                              "pending header bytes differ from what was collected");
                VP_FUZZ_CHECK(pending.find("\r\n\r\n") == std::string::npos, "an ended header was not received");
            }
        }
        if (!b.HeaderReceived)
            break; // the connection ends inside a header
        CheckHeader(b, pending);
        const std::string header = b.Header.Data();
        const vp::Framing framing =
            b.HeaderType == 1 ? vp::ResponseFraming(header, method) : vp::RequestFraming(header);
        if (!framing.ok)
            break; // the engine closes the connection
        VP_FUZZ_CHECK(framing.kind != BodyKind::Length || framing.length >= 0, "a negative Content-Length");
        if (b.HeaderType == 0)
            VP_FUZZ_CHECK(framing.kind != BodyKind::UntilClose, "a request body that runs until close");
        (void)b.Server();
        (void)b.Port();
        (void)b.ResponseHeader.Length();
        // The body starts with the data behind the header; the rest of the stream follows it.
        const std::string body = b.Data.GetString() + stream.substr(at);
        const BodyResult result = CheckBodySplits(framing.kind, framing.length, body, random);
        if (!result.done)
            break;
        // Pipelined: what follows the body begins the next message.
        b.NextMessage();
        stream = body.substr(result.taken);
    }

    CheckChunkedRoundTrip(input.substr(0, 512), random);
    return 0;
}
