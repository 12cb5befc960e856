// The response side of the message framing as the engine drives it: the bytes an origin sends
// for one request arrive in pieces, ResponseHeadReader takes the interim answers and the final
// header one after the other, ResponseFraming decides the body, and BodyFramer follows it.
//
// Checked: the reader never takes more than it is given and takes everything when it needs
// more; every header it gives is the bytes of its block without the empty line, and the blocks
// laid end to end are the bytes taken; interim and final are told by the status; at most 100
// interim answers pass, a further one is a fault, and so is a block over 64 KiB; a fault stays;
// whole, byte by byte and in other pieces, the headers, the faults and the body come out the
// same; when the framing names Transfer-Encoding, the codings the engine reads to remove the
// Content-Length are the ones the framing went by.
#include "FuzzSupport.h"
#include "http/HeaderBlock.h"
#include "http/MessageFraming.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using vp::BodyFramer;
using vp::BodyKind;
using vp::ResponseHeadReader;
using vp::fuzz::Printable;
using vp::fuzz::Random;
using Result = ResponseHeadReader::Result;

// What the response side made of one connection's bytes.
struct Outcome {
    std::vector<std::pair<Result, std::string>> heads; // each Interim and Final with its header, then a fault
    std::size_t headBytes = 0;                         // of the whole header blocks given
    bool framed = false;                               // a final header whose framing is good
    std::size_t bodyTaken = 0;
    std::string decoded;
    bool done = false;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o)
{
    std::string out = "heads " + std::to_string(o.heads.size()) + " bytes " + std::to_string(o.headBytes) + " framed " +
                      std::to_string(o.framed) + " body " + std::to_string(o.bodyTaken) + " payload " +
                      std::to_string(o.decoded.size()) + " done " + std::to_string(o.done) + " failed " +
                      std::to_string(o.failed);
    if (!o.heads.empty())
        out += " last " + std::to_string(static_cast<int>(o.heads.back().first));
    return out;
}

// The block the reader is in at `from`: up to and including its empty line, or to the end.
std::size_t BlockBytes(std::string_view stream, std::size_t from)
{
    const std::size_t end = stream.find("\r\n\r\n", from);
    return end == std::string_view::npos ? stream.size() - from : end + 4 - from;
}

void CheckHead(const ResponseHeadReader& reader, Result r, std::string_view stream, std::size_t at, std::size_t taken)
{
    const std::string& header = reader.Header();
    VP_FUZZ_CHECK(r == Result::Interim || r == Result::Final, "a header with a fault");
    VP_FUZZ_CHECK(taken <= stream.size() - at, "the reader took more than it was given");
    VP_FUZZ_CHECK(header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0,
                  "a header that does not end in CR LF: " + Printable(header));
    VP_FUZZ_CHECK(header.find("\r\n\r\n") == std::string::npos, "a header with an empty line inside");
    VP_FUZZ_CHECK(header.size() + 2 <= ResponseHeadReader::MaxHeaderBytes, "a header over the limit was given");
    VP_FUZZ_CHECK(reader.Status() == vp::StatusCodeOf(header), "the status is not the header's");
    VP_FUZZ_CHECK(vp::IsInterimStatus(reader.Status()) == (r == Result::Interim),
                  "interim and final told apart otherwise than by the status " + std::to_string(reader.Status()));
    VP_FUZZ_CHECK(reader.InterimCount() <= ResponseHeadReader::MaxInterim, "more than the interim answers allowed");
}

// Feeds `stream` in the pieces given by `cuts` (ascending offsets), as FeedResponse does.
Outcome Feed(std::string_view stream, const std::vector<std::size_t>& cuts, std::string_view method)
{
    ResponseHeadReader reader;
    Outcome o;
    BodyFramer body;
    std::size_t from = 0;
    std::size_t takenTotal = 0; // by the reader; the block being read began at o.headBytes
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : stream.size();
        std::string_view piece = stream.substr(from, to - from);
        from = to;
        if (o.framed) {
            const std::size_t n = body.Consume(piece, &o.decoded);
            VP_FUZZ_CHECK(n <= piece.size(), "the body framer took more than it was given");
            o.bodyTaken += n;
            continue;
        }
        if (!o.heads.empty() && o.heads.back().first != Result::Interim)
            continue; // a fault, or a final header the engine refuses
        while (true) {
            std::size_t taken = 7;
            const Result r = reader.Take(piece, taken);
            if (r == Result::NeedMore) {
                VP_FUZZ_CHECK(taken == piece.size(), "more needed, but not every byte taken");
                takenTotal += taken;
                break;
            }
            if (r == Result::TooManyInterim || r == Result::TooLarge) {
                VP_FUZZ_CHECK(taken == 0, "a fault took bytes");
                if (r == Result::TooManyInterim) {
                    VP_FUZZ_CHECK(reader.InterimCount() == ResponseHeadReader::MaxInterim,
                                  "too many interim answers after " + std::to_string(reader.InterimCount()));
                    const std::size_t end = stream.find("\r\n\r\n", o.headBytes);
                    VP_FUZZ_CHECK(end != std::string_view::npos && vp::IsInterimStatus(vp::StatusCodeOf(stream.substr(
                                                                       o.headBytes, end + 2 - o.headBytes))),
                                  "too many interim answers at a block that is none");
                } else {
                    VP_FUZZ_CHECK(BlockBytes(stream, o.headBytes) > ResponseHeadReader::MaxHeaderBytes,
                                  "a block of " + std::to_string(BlockBytes(stream, o.headBytes)) +
                                      " bytes is too large");
                }
                std::size_t again = 7;
                VP_FUZZ_CHECK(reader.Take("HTTP/1.1 200 OK\r\n\r\n", again) == r && again == 0, "a fault did not stay");
                o.heads.emplace_back(r, std::string());
                break;
            }
            CheckHead(reader, r, stream, from - piece.size(), taken);
            takenTotal += taken;
            // The block is the header and the empty line, straight from the stream.
            const std::string_view block = stream.substr(o.headBytes, takenTotal - o.headBytes);
            VP_FUZZ_CHECK(block.size() == reader.Header().size() + 2 &&
                              block.substr(0, reader.Header().size()) == reader.Header() &&
                              block.substr(block.size() - 4) == "\r\n\r\n",
                          "the header is not the bytes of its block: " + Printable(block));
            o.headBytes = takenTotal;
            o.heads.emplace_back(r, reader.Header());
            piece.remove_prefix(taken);
            if (r == Result::Interim)
                continue;
            const vp::Framing framing = vp::ResponseFraming(reader.Header(), method);
            if (!framing.ok || reader.Status() < 0 || reader.Status() == 101)
                break; // the engine ends the connection, or it becomes a stream
            o.framed = true;
            body = BodyFramer(framing.kind, framing.length);
            const std::size_t n = body.Consume(piece, &o.decoded);
            VP_FUZZ_CHECK(n <= piece.size(), "the body framer took more than it was given");
            o.bodyTaken += n;
            break;
        }
    }
    o.done = body.Done();
    o.failed = body.Failed();
    return o;
}

// The codings the engine reads from a final header agree with the framing it got.
void CheckCodings(const std::string& header, std::string_view method)
{
    const int status = vp::StatusCodeOf(header);
    if (method == "HEAD" || method == "CONNECT" || (status >= 100 && status < 200) || status == 204 || status == 304)
        return; // no body: the framing does not read the fields
    const vp::Framing framing = vp::ResponseFraming(header, method);
    if (!framing.ok)
        return;
    const std::vector<std::string> codings = vp::TransferCodings(header);
    for (const std::string& c : codings)
        VP_FUZZ_CHECK(!c.empty() && c.find_first_of(",;ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos &&
                          c.front() != ' ' && c.front() != '\t' && c.back() != ' ' && c.back() != '\t',
                      "a coding not in lower case, untrimmed or with list syntax in it: " + Printable(c));
    if (framing.kind == BodyKind::Chunked)
        VP_FUZZ_CHECK(!codings.empty() && codings.back() == "chunked",
                      "chunked framing without a final chunked coding: " + Printable(header));
    if (!codings.empty())
        VP_FUZZ_CHECK(framing.kind == BodyKind::Chunked || framing.kind == BodyKind::UntilClose,
                      "a length framing where Transfer-Encoding overrides it: " + Printable(header));
    if (framing.kind == BodyKind::Length)
        VP_FUZZ_CHECK(codings.empty() && vp::HeaderValues(header, "Transfer-Encoding").empty(),
                      "a Content-Length framing beside Transfer-Encoding: " + Printable(header));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view stream = vp::fuzz::AsText(data, size);
    Random random(stream);
    const std::string_view methods[] = {"GET", "HEAD", "POST", "CONNECT"};
    const std::string_view method = methods[random.Below(4)];

    const Outcome whole = Feed(stream, {}, method);
    VP_FUZZ_CHECK(whole.headBytes <= stream.size(), "the reader took more than the stream");
    for (const auto& [result, header] : whole.heads)
        if (result == Result::Final)
            CheckCodings(header, method);
    if (whole.framed && !whole.done && !whole.failed)
        VP_FUZZ_CHECK(whole.headBytes + whole.bodyTaken == stream.size(), "an unfinished body left bytes");

    // Byte by byte (for inputs a pass of that kind does not make slow) and in random pieces.
    if (stream.size() <= 20000) {
        const Outcome single = Feed(stream, vp::fuzz::EveryByte(stream.size()), method);
        VP_FUZZ_CHECK(single == whole, "byte by byte: " + Describe(single) + " whole: " + Describe(whole));
    }
    const Outcome pieces = Feed(stream, vp::fuzz::RandomCuts(stream.size(), random, 4), method);
    VP_FUZZ_CHECK(pieces == whole, "in pieces: " + Describe(pieces) + " whole: " + Describe(whole));
    return 0;
}
