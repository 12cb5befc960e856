// The request side's head reader as a connection drives it: the bytes a client sends arrive in
// pieces, RequestHeadReader takes one header after the other (pipelined requests), and stops at
// a fault.
//
// Checked: the reader never takes more than it is given, takes everything when it needs more
// and nothing at a fault, which stays; every header it gives is the bytes of its block without
// the empty line, ends in CR LF, holds no other line break and no empty line, is within the
// limit, and its fields begin with its own request line; the blocks laid end to end are the
// bytes taken; a fault is what the bytes show (a block over 64 KiB, or a line break other than
// CR LF); whole, byte by byte and in other pieces, the headers, the fault and the bytes held
// come out the same.
#include "FuzzSupport.h"
#include "http/MessageFraming.h"
#include "http/RequestSyntax.h"

#include <string>
#include <vector>

namespace {

using vp::RequestHeadReader;
using vp::fuzz::Printable;
using vp::fuzz::Random;
using Result = RequestHeadReader::Result;

struct Outcome {
    std::vector<std::string> headers;
    Result last = Result::NeedMore;
    std::size_t taken = 0; // up to the end of the last header
    std::size_t held = 0;  // the bytes held at the end: a header still arriving
    std::string faultLine; // after a fault, the first line of what was collected
    bool operator==(const Outcome&) const = default;
};

std::string Describe(const Outcome& o)
{
    return "headers " + std::to_string(o.headers.size()) + " last " + std::to_string(static_cast<int>(o.last)) +
           " taken " + std::to_string(o.taken) + " held " + std::to_string(o.held) + " fault line " +
           Printable(o.faultLine, 80);
}

// Feeds `stream` in the pieces given by `cuts` (ascending offsets).
Outcome Feed(std::string_view stream, const std::vector<std::size_t>& cuts)
{
    RequestHeadReader reader;
    Outcome o;
    std::size_t from = 0;
    std::size_t total = 0; // every byte taken; o.taken is where the header being read began
    for (std::size_t k = 0; k <= cuts.size(); ++k) {
        const std::size_t to = k < cuts.size() ? cuts[k] : stream.size();
        std::string_view piece = stream.substr(from, to - from);
        from = to;
        while (true) {
            std::size_t taken = 7;
            o.last = reader.Take(piece, taken);
            VP_FUZZ_CHECK(taken <= piece.size(), "the reader took more than it was given");
            total += taken;
            if (o.last == Result::NeedMore) {
                VP_FUZZ_CHECK(taken == piece.size(), "more needed, but not every byte taken");
                break;
            }
            if (o.last != Result::Complete) {
                VP_FUZZ_CHECK(taken == 0, "a fault took bytes");
                // What was collected is the stream from the header's start up to this piece's end.
                const std::string_view collected = reader.Pending();
                VP_FUZZ_CHECK(collected == stream.substr(o.taken, to - o.taken), "a fault lost collected bytes");
                if (o.last == Result::TooLarge) {
                    const std::size_t end = stream.find("\r\n\r\n", o.taken);
                    const std::size_t block = end == std::string_view::npos ? to - o.taken : end + 4 - o.taken;
                    VP_FUZZ_CHECK(block > RequestHeadReader::MaxHeaderBytes,
                                  "a block of " + std::to_string(block) + " bytes is too large");
                } else {
                    VP_FUZZ_CHECK(vp::HasStrayLineBreak(collected, 0),
                                  "a stray line break that is not there: " + Printable(collected));
                }
                std::size_t again = 7;
                VP_FUZZ_CHECK(reader.Take("GET / HTTP/1.1\r\n\r\n", again) == o.last && again == 0,
                              "a fault did not stay");
                o.faultLine = std::string(collected.substr(0, collected.find_first_of("\r\n")));
                return o;
            }
            const std::string& header = reader.Header();
            VP_FUZZ_CHECK(header.size() >= 2 && header.compare(header.size() - 2, 2, "\r\n") == 0,
                          "a header that does not end in CR LF: " + Printable(header));
            VP_FUZZ_CHECK(header.find("\r\n\r\n") == std::string::npos, "a header with an empty line inside");
            VP_FUZZ_CHECK(!vp::HasStrayLineBreak(header, 0), "a header with a stray line break: " + Printable(header));
            VP_FUZZ_CHECK(header.size() + 2 <= RequestHeadReader::MaxHeaderBytes, "a header over the limit was given");
            VP_FUZZ_CHECK(stream.substr(o.taken, header.size() + 2) == header + "\r\n",
                          "the header is not the bytes of its block: " + Printable(header));
            VP_FUZZ_CHECK(reader.Fields().StartLine() == std::string_view(header).substr(0, header.find("\r\n")),
                          "the fields do not begin with the header's own request line");
            VP_FUZZ_CHECK(reader.Pending().empty(), "bytes held after a complete header");
            VP_FUZZ_CHECK(total == o.taken + header.size() + 2, "the bytes taken are not the header's block");
            o.taken = total;
            o.headers.push_back(header);
            piece.remove_prefix(taken);
        }
    }
    o.held = reader.Pending().size();
    VP_FUZZ_CHECK(o.taken + o.held == stream.size(), "bytes neither taken nor held");
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view stream = vp::fuzz::AsText(data, size);
    Random random(stream);
    const Outcome whole = Feed(stream, {});
    if (stream.size() <= 20000) {
        const Outcome single = Feed(stream, vp::fuzz::EveryByte(stream.size()));
        VP_FUZZ_CHECK(single == whole, "byte by byte: " + Describe(single) + " whole: " + Describe(whole));
    }
    const Outcome pieces = Feed(stream, vp::fuzz::RandomCuts(stream.size(), random, 4));
    VP_FUZZ_CHECK(pieces == whole, "in pieces: " + Describe(pieces) + " whole: " + Describe(whole));
    return 0;
}
