/*
 * Checks three functions that decide whether a cached copy can answer a range request.
 * Byte_Range_Of sorts a Range value into one of four kinds for a copy of given length,
 * Content_Range_Of turns its result into a header value, and If_Range_Holds compares a validator
 * with those of the copy. The tests are tables of plain values and need neither files nor a cache.
 */
#include "cache/ByteRange.h"

#include <gtest/gtest.h>

namespace vp {
namespace {

using Kind = ByteRange::Kind;

// The last octet of 1000 is 999, so an end beyond it is cut to 999, and a suffix of 200 starts at
// 1000 - 200 = 800. A first position of 1000 or more is unsatisfiable, as is a suffix of 0.
// Several ranges or another unit are forwarded; malformed values are ignored. The very long
// numbers must not wrap round.
TEST(ByteRange, RangeValuesAgainstACopyOf1000Octets)
{
    struct Case {
        const char* value;
        Kind kind;
        std::int64_t first = 0, last = -1;
    } cases[] = {
        {"bytes=0-99", Kind::Satisfiable, 0, 99},
        {"bytes=0-0", Kind::Satisfiable, 0, 0},
        {"bytes=500-", Kind::Satisfiable, 500, 999},
        {"bytes=999-", Kind::Satisfiable, 999, 999},
        {"bytes=900-5000", Kind::Satisfiable, 900, 999},
        {"bytes=-200", Kind::Satisfiable, 800, 999},
        {"bytes=-1000", Kind::Satisfiable, 0, 999},
        {"bytes=-5000", Kind::Satisfiable, 0, 999},
        {"Bytes=10-19", Kind::Satisfiable, 10, 19},
        {" bytes=10-19 ", Kind::Satisfiable, 10, 19},
        {"bytes= 10-19 ,", Kind::Satisfiable, 10, 19},
        {"bytes=,,10-19", Kind::Satisfiable, 10, 19},
        {"bytes=0-99999999999999999999999", Kind::Satisfiable, 0, 999},
        {"bytes=1000-", Kind::Unsatisfiable},
        {"bytes=1000-1001", Kind::Unsatisfiable},
        {"bytes=99999999999999999999999-", Kind::Unsatisfiable},
        {"bytes=-0", Kind::Unsatisfiable},
        {"bytes=0-9,20-29", Kind::Forward},
        {"bytes=0-9, 0-9", Kind::Forward},
        {"items=0-9", Kind::Forward},
        {"bytes=9-0", Kind::Ignore},
        {"bytes=a-9", Kind::Ignore},
        {"bytes=1-2-3", Kind::Ignore},
        {"bytes=+1-2", Kind::Ignore},
        {"bytes=5", Kind::Ignore},
        {"bytes=-", Kind::Ignore},
        {"bytes=", Kind::Ignore},
        {"bytes", Kind::Ignore},
        {"=0-1", Kind::Ignore},
        {"", Kind::Ignore},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const ByteRange range = Byte_Range_Of(c.value, 1000);
        EXPECT_EQ(range.kind, c.kind);
        // First and Last are compared for this kind only; the other rows leave their defaults of 0
        // and -1 unused.
        if (c.kind == Kind::Satisfiable) {
            EXPECT_EQ(range.First, c.first);
            EXPECT_EQ(range.Last, c.last);
            // Both ends are included: 0-99 is 100 octets.
            EXPECT_EQ(range.Length(), c.last - c.first + 1);
        }
    }
}

TEST(ByteRange, AnEmptyCopyHasNoSatisfiableRangeAndContentRangeSaysTheLength)
{
    // With length 0 even position 0 lies past the end, and a suffix has nothing to take.
    EXPECT_EQ(Byte_Range_Of("bytes=0-", 0).kind, Kind::Unsatisfiable);
    EXPECT_EQ(Byte_Range_Of("bytes=-5", 0).kind, Kind::Unsatisfiable);
    EXPECT_EQ(Content_Range_Of(Byte_Range_Of("bytes=-5", 0), 0), "bytes */0");
    EXPECT_EQ(Content_Range_Of(Byte_Range_Of("bytes=10-19", 1000), 1000), "bytes 10-19/1000");
    EXPECT_EQ(Content_Range_Of(Byte_Range_Of("bytes=2000-", 1000), 1000), "bytes */1000");
}

// Entity tags must be equal and both strong. A date must equal Last-Modified to the second, and
// the copy's Date must be present and later than it.
TEST(ByteRange, IfRangeNeedsAStrongMatch)
{
    const DateTime modified = MakeDateTime(2005, 10, 29, 19, 43, 31);
    // One minute after the change, so the modification time counts as a strong validator.
    const DateTime later = DateTime{modified.seconds + 60};
    struct Case {
        const char* ifRange;
        const char* etag;
        std::optional<DateTime> lastModified, date;
        bool holds;
    } cases[] = {
        {"\"v1\"", "\"v1\"", std::nullopt, std::nullopt, true},
        {"\"v1\"", "\"v2\"", std::nullopt, std::nullopt, false},
        {"W/\"v1\"", "W/\"v1\"", std::nullopt, std::nullopt, false},
        {"\"v1\"", "W/\"v1\"", std::nullopt, std::nullopt, false},
        {"\"v1\"", "", std::nullopt, std::nullopt, false},
        {"Sat, 29 Oct 2005 19:43:31 GMT", "", modified, later, true},
        {"Sat, 29 Oct 2005 19:43:31 GMT", "", modified, modified, false}, // weak: changed within the second
        {"Sat, 29 Oct 2005 19:43:31 GMT", "", modified, std::nullopt, false},
        {"Sat, 29 Oct 2005 19:43:32 GMT", "", modified, later, false},
        {"Sat, 29 Oct 2005 19:43:31 GMT", "\"v1\"", std::nullopt, later, false},
        {"yesterday", "", modified, later, false},
        {"", "\"v1\"", modified, later, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(If_Range_Holds(c.ifRange, c.etag, c.lastModified, c.date), c.holds) << c.ifRange << " / " << c.etag;
}

} // namespace
} // namespace vp
