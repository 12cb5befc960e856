// Byte_Range_Of and If_Range_Holds on arbitrary Range and If-Range values, against copies of
// every length from the input.
//
// Checked: a satisfiable range lies inside the copy and its Content-Range names it; an
// unsatisfiable one says "bytes */length"; several ranges or another unit are always left to
// the origin, whatever the length; a weak or missing stored ETag never lets a tag hold.
#include "FuzzSupport.h"
#include "cache/ByteRange.h"
#include "http/Text.h"

#include <cstring>

namespace {

using vp::ByteRange;
using vp::fuzz::Printable;

void Check(std::string_view value, std::int64_t length)
{
    const ByteRange range = vp::Byte_Range_Of(value, length);
    const std::string contentRange = vp::Content_Range_Of(range, length);
    switch (range.kind) {
    case ByteRange::Kind::Satisfiable:
        VP_FUZZ_CHECK(range.First >= 0 && range.First <= range.Last && range.Last < length,
                      "a range outside the copy of " + std::to_string(length) + ": " + std::to_string(range.First) +
                          "-" + std::to_string(range.Last) + " from " + Printable(value));
        VP_FUZZ_CHECK(contentRange == "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) + "/" +
                                          std::to_string(length),
                      "Content-Range " + contentRange);
        break;
    case ByteRange::Kind::Unsatisfiable:
    case ByteRange::Kind::Ignore:
        VP_FUZZ_CHECK(contentRange == "bytes */" + std::to_string(length), "Content-Range " + contentRange);
        break;
    case ByteRange::Kind::Forward:
        break;
    }
    // Whether the origin answers does not depend on the copy.
    VP_FUZZ_CHECK((range.kind == ByteRange::Kind::Forward) ==
                      (vp::Byte_Range_Of(value, 0).kind == ByteRange::Kind::Forward),
                  "forwarding depends on the length for " + Printable(value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::int64_t length = 0;
    if (size >= 4) {
        std::uint32_t raw = 0;
        std::memcpy(&raw, data, sizeof raw);
        length = raw;
    }
    const std::string_view text = vp::fuzz::AsText(data, size);
    Check(text, length);
    Check(text, 0);
    Check(text, 1);
    Check(text, std::int64_t{1} << 40);
    if (size >= 4)
        Check(text.substr(4), length);

    // The first line is the If-Range value, the second the stored ETag.
    const std::size_t eol = text.find('\n');
    const std::string_view ifRange = text.substr(0, eol);
    const std::string_view etag = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (vp::If_Range_Holds(ifRange, etag, std::nullopt, std::nullopt))
        VP_FUZZ_CHECK(!etag.empty() && etag.find("W/") != 0 && vp::TrimBlanks(ifRange) == vp::TrimBlanks(etag),
                      "If-Range " + Printable(ifRange) + " held for ETag " + Printable(etag));
    return 0;
}
