// Gmt_Date_Parse on arbitrary text, and the date formats on arbitrary instants.
//
// Checked: a date the parser reads formats (both forms) and parses back to the same instant,
// and its ISO form too; any instant from year 0 to 9999 survives Gmt_Date_Format, HttpDate and
// IsoDate followed by the parsers.
#include "FuzzSupport.h"
#include "http/HttpDate.h"

#include <cstring>

namespace {

using vp::DateTime;
using vp::fuzz::Printable;

constexpr std::int64_t firstInstant = -62167219200; // 0000-01-01 00:00:00
constexpr std::int64_t lastInstant = 253402300799;  // 9999-12-31 23:59:59

void CheckRoundTrip(DateTime value, std::string_view origin)
{
    const std::string upper = vp::Gmt_Date_Format(value);
    VP_FUZZ_CHECK(upper.size() == 29, "formatted date of " + std::to_string(upper.size()) + " characters: " + upper);
    VP_FUZZ_CHECK(vp::Gmt_Date_Parse(upper) == value,
                  "Gmt_Date_Format does not parse back: " + upper + " from " + Printable(origin));
    const std::string mixed = vp::HttpDate(value);
    VP_FUZZ_CHECK(vp::Gmt_Date_Parse(mixed) == value, "HttpDate does not parse back: " + mixed);
    const std::string iso = vp::IsoDate(value);
    VP_FUZZ_CHECK(vp::ParseIsoDate(iso) == value, "IsoDate does not parse back: " + iso);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = vp::fuzz::AsText(data, size);
    const DateTime parsed = vp::Gmt_Date_Parse(text);
    if (parsed != vp::ZeroDate) {
        VP_FUZZ_CHECK(parsed.seconds >= firstInstant && parsed.seconds <= lastInstant,
                      "a parsed date outside years 0 to 9999: " + std::to_string(parsed.seconds));
        CheckRoundTrip(parsed, text);
    }
    const DateTime iso = vp::ParseIsoDate(text);
    if (iso != vp::ZeroDate)
        CheckRoundTrip(iso, text);

    // The first eight bytes as an instant inside the years the formats can hold.
    if (size >= 8) {
        std::int64_t raw = 0;
        std::memcpy(&raw, data, sizeof raw);
        const std::uint64_t span = static_cast<std::uint64_t>(lastInstant - firstInstant) + 1;
        const DateTime value{firstInstant + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) % span)};
        CheckRoundTrip(value, text.substr(0, 8));
    }
    return 0;
}
