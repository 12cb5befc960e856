#include "cache/ByteRange.h"

#include "http/Text.h"

#include <algorithm>
#include <vector>

namespace vp {

namespace {

constexpr std::int64_t Huge = std::int64_t{1} << 62; // a position beyond any stored copy

// 1*DIGIT, as a number; nullopt for anything else. Values beyond Huge count as Huge.
std::optional<std::int64_t> Digits(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n >= Huge / 10 ? Huge : n * 10 + (c - '0');
    }
    return n;
}

} // namespace

ByteRange Byte_Range_Of(std::string_view rangeValue, std::int64_t length)
{
    ByteRange range;
    const std::string_view value = TrimBlanks(rangeValue);
    const std::size_t equals = value.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        range.kind = ByteRange::Kind::Ignore;
        return range;
    }
    if (!IEquals(value.substr(0, equals), "bytes")) {
        range.kind = ByteRange::Kind::Forward; // another unit: perhaps the origin knows it
        return range;
    }
    // range-set = 1#range-spec; empty list elements are allowed and count for nothing.
    const std::vector<std::string_view> specs = ListElements(value.substr(equals + 1));
    if (specs.empty()) {
        range.kind = ByteRange::Kind::Ignore;
        return range;
    }
    if (specs.size() > 1) {
        range.kind = ByteRange::Kind::Forward; // several ranges: a multipart answer is the origin's
        return range;
    }
    const std::string_view spec = specs.front();
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        range.kind = ByteRange::Kind::Ignore;
        return range;
    }
    const std::optional<std::int64_t> first = Digits(spec.substr(0, dash));
    const std::optional<std::int64_t> last =
        dash + 1 == spec.size() ? std::optional<std::int64_t>(Huge) : Digits(spec.substr(dash + 1));
    if (dash == 0) {
        // suffix-range: the last n octets; "-0" asks for none of them.
        if (!last || dash + 1 == spec.size()) {
            range.kind = ByteRange::Kind::Ignore;
            return range;
        }
        if (*last == 0 || length == 0) {
            range.kind = ByteRange::Kind::Unsatisfiable;
            return range;
        }
        range.kind = ByteRange::Kind::Satisfiable;
        range.First = std::max<std::int64_t>(0, length - *last);
        range.Last = length - 1;
        return range;
    }
    if (!first || !last || *last < *first) {
        range.kind = ByteRange::Kind::Ignore; // section 14.1.1: an invalid range-spec
        return range;
    }
    if (*first >= length) {
        range.kind = ByteRange::Kind::Unsatisfiable;
        return range;
    }
    range.kind = ByteRange::Kind::Satisfiable;
    range.First = *first;
    range.Last = std::min(*last, length - 1);
    return range;
}

std::string Content_Range_Of(const ByteRange& range, std::int64_t length)
{
    if (range.kind != ByteRange::Kind::Satisfiable)
        return "bytes */" + ToDecimal(length);
    return "bytes " + ToDecimal(range.First) + "-" + ToDecimal(range.Last) + "/" + ToDecimal(length);
}

bool If_Range_Holds(std::string_view ifRange, std::string_view storedETag, std::optional<DateTime> lastModified,
                    std::optional<DateTime> date)
{
    const std::string_view value = TrimBlanks(ifRange);
    if (value.empty())
        return false;
    if (value.front() == '"' || IStartsWith(value, "W/")) {
        // Strong comparison (section 8.8.3.2): neither tag weak, the same octets.
        const std::string_view stored = TrimBlanks(storedETag);
        return value.front() == '"' && !stored.empty() && stored.front() == '"' && stored == value;
    }
    const DateTime asked = Gmt_Date_Parse(value);
    if (asked == ZeroDate || !lastModified || asked != *lastModified)
        return false;
    return date && date->seconds >= lastModified->seconds + 1;
}

} // namespace vp
